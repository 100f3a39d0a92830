// The toolkit's message box on Win32: the program's windows-1251 texts go to the wide
// function, so that they read as Russian whatever the system's code page is; once the box has
// closed, the keyboard is given back to the window that had it.
#include <windows.h>

#include "window/MessageBox.h"
#include "window/Windows1251_win32.h"

namespace platform::toolkit {

int ShowMessageBox(const char* text, const char* caption, UINT type) {
    const UINT icon = (type & MessageBoxIconError) != 0 ? MB_ICONERROR : 0;
    // No owner window; task-modal, so the window waits for the box as it would for an owned
    // one. That leaves nothing to take the keyboard back when the box closes: Windows looks for
    // another window to activate while ours are still disabled by the box, and finds none of
    // ours. The window that was active before is made active again (the last input was the
    // person's answer to the box, in this process, so Windows lets it come to the foreground),
    // and the focus goes back to the control that had it.
    const ::HWND active = ::GetActiveWindow();
    const ::HWND focus = ::GetFocus();
    ::MessageBoxW(nullptr, WideFromWindows1251(text).c_str(), WideFromWindows1251(caption).c_str(),
                  MB_OK | icon | MB_TASKMODAL);
    if (active != nullptr && ::IsWindow(active) && ::IsWindowVisible(active)) {
        ::SetForegroundWindow(active);
        if (focus != nullptr && ::IsWindow(focus) && ::IsChild(active, focus))
            ::SetFocus(focus);
    }
    return ButtonOk;
}

} // namespace platform::toolkit
