// The end of the session on POSIX: signals, the pipe that wakes the event loop, the watch thread
// and the exit handler; see SessionEnd_posix.h.
#include "window/SessionEnd_posix.h"

#include "platform/Diagnostics.h"
#include "window/Vcl.h"

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iterator>
#include <mutex>

namespace {

// The signals by which a session ends the program: SIGTERM (a logout, a shutdown, kill),
// SIGHUP (the terminal it was started from has gone), SIGINT (Ctrl-C there).
constexpr int EndingSignals[] = {SIGTERM, SIGHUP, SIGINT};
static_assert(std::size(EndingSignals) == SessionEndSignals::Count);

// The pipe through which such a signal wakes the event loop: made once, before the handler is
// first installed, and left open until the process ends. A handler may still be running on
// another thread while the toolkit ends; had the pipe been closed then, the handler could write
// its byte into whatever the system next gave that number to (a client socket, the log). The
// handler reads the write end's number alone: a lock-free atomic, written once. The read end
// is the window thread's.
std::atomic<int> SignalWriteEnd{-1};
int SignalReadEnd = -1;
static_assert(std::atomic<int>::is_always_lock_free, "read by a signal handler");

// The application whose event loop runs; none outside Run.
std::atomic<TApplication*> RunningApplication{nullptr};

// The end of the session does not wait for the toolkit. The signal closes the log first and
// then asks the event loop to end, as closing the window does; but the window thread may be
// held where nothing of ours can reach it (a round trip to the display, a call of the toolkit's
// own on the session's message bus, its handlers of the loop's end), and a session that is
// ending gives the program only seconds before it kills it. So the signal also wakes a watch
// thread of the process's own: should the process still run a few seconds later, that thread
// does the session's end itself (the log reaches the disk, under the log's own lock) and ends
// the process, as the window thread would have.
constexpr long SessionEndBoundSeconds = 3;

// What the session's end must do before the process ends (the application's OnSessionEnd),
// kept apart from the application object, which may be gone by then. Guarded by its lock.
std::mutex SessionEndLock;
std::function<void()> SessionEndWork;

// Posted by the handlers (sem_post is async-signal-safe), waited on by the watch thread, which
// each process that runs the event loop starts for itself (a child made by fork has none of its
// parent's threads). Written by the window thread before the handlers are installed.
sem_t SessionEnded;
std::atomic<pid_t> WatchProcess{0};

void* WatchTheSessionsEnd(void*) {
    while (::sem_wait(&SessionEnded) != 0) {
        // interrupted by a signal: wait on
    }
    timespec bound{SessionEndBoundSeconds, 0};
    while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &bound, &bound) != 0) {
    }
    {
        std::lock_guard<std::mutex> guard(SessionEndLock);
        if (SessionEndWork)
            SessionEndWork();
    }
    std::fflush(nullptr);
    std::_Exit(0);
}

// For the window thread, before the handlers can run: this process's watch thread.
void PrepareSessionEndWatch(const std::function<void()>& work) {
    {
        std::lock_guard<std::mutex> guard(SessionEndLock);
        SessionEndWork = work;
    }
    if (WatchProcess.load() == ::getpid())
        return;
    pthread_t watcher;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    const bool started = ::sem_init(&SessionEnded, 0, 0) == 0 &&
                         ::pthread_create(&watcher, &attributes, WatchTheSessionsEnd, nullptr) == 0;
    pthread_attr_destroy(&attributes);
    if (!started) {
        platform::ReportProblem("no watch of the session's end: a window thread held up could keep "
                                "the program from ending");
        return;
    }
    WatchProcess.store(::getpid());
}

// Does nothing a signal handler may not: one byte into the pipe, whose other end the event
// loop watches, and the watch thread woken.
void WakeTheEventLoop(int) {
    const int saved = errno;
    const char byte = 1;
    if (::write(SignalWriteEnd.load(), &byte, 1) < 0) {
        // the pipe is full: the loop has been woken already
    }
    if (WatchProcess.load() == ::getpid())
        ::sem_post(&SessionEnded);
    errno = saved;
}

void DrainSignalPipe() {
    char bytes[16];
    while (::read(SignalReadEnd, bytes, sizeof bytes) > 0) {
    }
}

// Qt ends the process with exit() where the window cannot go on: when the connection to the
// display is lost, it exits with status 1 from inside the event loop. The application's
// session end runs first; then the process ends at once with that status, without the
// destructors of static objects, which the server's threads may still be using. An exit()
// outside Run is left to run its course.
void EndWithTheToolkit(int status, void*) {
    TApplication* application = RunningApplication.exchange(nullptr);
    if (application == nullptr)
        return;
    application->EndSession();
    std::fflush(nullptr);
    std::_Exit(status);
}

} // namespace

SessionEndSignals::SessionEndSignals() {
    if (SignalReadEnd < 0) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
            platform::ReportProblem("no pipe for the signals that end the session: they end the "
                                    "program without its log");
            return;
        }
        SignalReadEnd = ends[0];
        SignalWriteEnd.store(ends[1]);
    }
    DrainSignalPipe(); // a byte from a toolkit that has ended is not this one's to act on
    struct sigaction action {};
    action.sa_handler = WakeTheEventLoop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART; // the server's threads' calls go on undisturbed
    for (std::size_t i = 0; i < Count; ++i) {
        ::sigaction(EndingSignals[i], nullptr, &Previous[i]);
        Installed[i] = Previous[i].sa_handler != SIG_IGN &&
                       ::sigaction(EndingSignals[i], &action, nullptr) == 0;
    }
}

SessionEndSignals::~SessionEndSignals() {
    for (std::size_t i = 0; i < Count; ++i)
        if (Installed[i])
            ::sigaction(EndingSignals[i], &Previous[i], nullptr);
    // The pipe stays open: see SignalWriteEnd.
}

int SessionEndSignals::ReadEnd() const {
    return SignalWriteEnd.load() >= 0 ? SignalReadEnd : -1;
}

void SessionEndSignalled() {
    DrainSignalPipe();
    if (TApplication* application = RunningApplication.load())
        application->EndSession();
}

SessionEndWatch::SessionEndWatch(TApplication& application) {
    PrepareSessionEndWatch(application.OnSessionEnd);
    static const bool registered = ::on_exit(EndWithTheToolkit, nullptr) == 0;
    if (!registered)
        platform::ReportProblem("no exit handler: a lost display ends the program without its log");
    RunningApplication.store(&application);
}

SessionEndWatch::~SessionEndWatch() {
    RunningApplication.store(nullptr);
}

int SessionEndSignalDescriptor() {
    return SignalWriteEnd.load();
}
