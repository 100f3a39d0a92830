// Ends the Win32 message loop from another thread: WM_QUIT posted to the thread that runs it.
#include "QuitLoop.h"

#include <windows.h>

#include <atomic>

namespace {
std::atomic<DWORD> LoopThread{0};
}

void PrepareLoop() {
    LoopThread.store(::GetCurrentThreadId());
}

void QuitLoop() {
    // The loop's thread has its message queue since it made the window; a post before the loop
    // runs waits in that queue for it.
    ::PostThreadMessageW(LoopThread.load(), WM_QUIT, 0, 0);
}
