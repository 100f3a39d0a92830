// Reports of the program's own faults on Windows: a program with a window has no standard error
// anybody reads, but a debugger, or DebugView, shows what OutputDebugStringA passes on.
#include <windows.h>

#include "platform/Native.h"

namespace platform::native {

void ReportToDebugger(const char* text) {
    ::OutputDebugStringA(text);
}

} // namespace platform::native
