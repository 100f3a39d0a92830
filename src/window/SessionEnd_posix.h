// The end of the session on POSIX, for the window toolkit's event loop (Vcl_qt.cpp): the signals
// by which a session ends the program wake the loop through a pipe, a watch thread ends the
// process a few seconds later should the window thread be held up, and the toolkit's own exit()
// (a lost display) runs the session's end first. Everything here may run in a signal handler or
// on a thread of its own, and takes nothing of the toolkit's.
#pragma once

#include <csignal>
#include <cstddef>

class TApplication;

// While it lives, the signals that end a session (SIGTERM, SIGHUP, SIGINT) each write a byte into
// a pipe whose read end the event loop watches; the loop then calls SessionEndSignalled and ends.
// Made by the first Run and kept until the toolkit ends, after the program has closed its log: a
// logout sends SIGTERM and SIGHUP together, and the second must not kill the program while it is
// still ending. A signal the program was started ignoring (nohup, a shell's background job) stays
// ignored.
class SessionEndSignals {
  public:
    SessionEndSignals();
    ~SessionEndSignals();
    SessionEndSignals(const SessionEndSignals&) = delete;
    SessionEndSignals& operator=(const SessionEndSignals&) = delete;
    // The pipe's end for the event loop to watch; -1 where no pipe could be made.
    int ReadEnd() const;

    static constexpr std::size_t Count = 3; // the signals

  private:
    struct sigaction Previous[Count] = {}; // given back as the object ends
    bool Installed[Count] = {};            // where the handler was installed
};

// For the event loop, once the pipe's read end is readable: takes what the handlers wrote, and
// runs the session's end of the application whose loop runs (the log first, whatever the toolkit
// does on its way out).
void SessionEndSignalled();

// For the time of Run: the session's end of this application is what the watch thread and the
// toolkit's exit() run, and a signal's too.
class SessionEndWatch {
  public:
    explicit SessionEndWatch(TApplication& application);
    ~SessionEndWatch();
    SessionEndWatch(const SessionEndWatch&) = delete;
    SessionEndWatch& operator=(const SessionEndWatch&) = delete;
};

// For tests: the descriptor into which a session-ending signal's handler writes the byte that
// wakes the event loop; -1 before the first Run has made it.
int SessionEndSignalDescriptor();
