// Reports of the program's own faults on Linux: the standard error is where they are read.
#include "platform/Native.h"

namespace win::native {

void ReportToDebugger(const char*) {}

} // namespace win::native
