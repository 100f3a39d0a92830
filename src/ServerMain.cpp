// main: hands over to the program's entry, then ends the process at once.
#include "ServerUnit.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    const int code = ProgramEntry(argc, argv);
    // Threads of a running server may still wait in accept or receive; the process ends here
    // without running static destructors under them. The log has been flushed already.
    std::fflush(nullptr);
    std::_Exit(code);
}
