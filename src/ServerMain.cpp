// The program's entry as the system calls it: hands over to ProgramEntry, then ends the
// process at once.
#include "ServerUnit.h"

#include <cstdio>
#include <cstdlib>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

int Run(int argc, char** argv) {
    const int code = ProgramEntry(argc, argv);
    // Threads of a running server may still wait in accept or receive; the process ends here
    // without running static destructors under them. The log has been flushed already.
    std::fflush(nullptr);
    std::_Exit(code);
}

} // namespace

#if defined(_WIN32)
// The Windows GUI entry point; its arguments are not used.
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    return Run(__argc, __argv);
}
#else
int main(int argc, char** argv) {
    return Run(argc, argv);
}
#endif
