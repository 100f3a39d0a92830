// The message box's native call on Win32: the program's windows-1251 texts go to the wide
// function, so that they read as Russian whatever the system's code page is.
#include <windows.h>

#include "platform/MessageBox.h"
#include "platform/Native.h"
#include "platform/Wide_win32.h"

namespace platform::native {

int ShowMessageBox(const char* text, const char* caption, UINT type) {
    const UINT icon = (type & MessageBoxIconError) != 0 ? MB_ICONERROR : 0;
    // No owner window; task-modal, so the window waits for the box as it would for an owned
    // one.
    ::MessageBoxW(nullptr, WideFromWindows1251(text).c_str(), WideFromWindows1251(caption).c_str(),
                  MB_OK | icon | MB_TASKMODAL);
    return ButtonOk;
}

} // namespace platform::native
