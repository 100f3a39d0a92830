// Reports of the program's own faults on Linux: the standard error is where they are read.
#include "platform/Native.h"

namespace platform::native {

void ReportToDebugger(const char*) {}

} // namespace platform::native
