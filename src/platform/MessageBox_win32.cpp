// The message box's native call on Win32: the program's windows-1251 texts go to the wide
// function, so that they read as Russian whatever the system's code page is.
#include <windows.h>

#include "platform/MessageBox.h"
#include "platform/Native.h"

#include <string>

namespace win::native {

namespace {

std::wstring FromWindows1251(const char* text) {
    if (text == nullptr || *text == '\0')
        return {};
    const int chars = ::MultiByteToWideChar(1251, 0, text, -1, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(chars), L'\0');
    ::MultiByteToWideChar(1251, 0, text, -1, wide.data(), chars);
    wide.resize(static_cast<std::size_t>(chars) - 1);
    return wide;
}

} // namespace

int ShowMessageBox(const char* text, const char* caption, UINT type) {
    const UINT icon = (type & MessageBoxIconError) != 0 ? MB_ICONERROR : 0;
    // No owner window; task-modal, so the window waits for the box as it would for an owned
    // one.
    ::MessageBoxW(nullptr, FromWindows1251(text).c_str(), FromWindows1251(caption).c_str(),
                  MB_OK | icon | MB_TASKMODAL);
    return ButtonOk;
}

} // namespace win::native
