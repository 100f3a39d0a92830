// The threads that serve connections, one per connection: made ahead of time where possible, so
// that the accept loop only hands a parked thread its slot instead of waiting for a thread to be
// made between one accept and the next.
//
// Each connection thread first makes its successor: a new thread that parks until the accept
// loop hands it the next slot, serves that one connection and ends. At most one thread is
// parked; when none is, the accept loop makes the thread itself. So while the server runs, its
// threads are the accept thread, one parked thread and one thread per open connection.
#pragma once

#include "ServerState.h"

// For OpenListener, before the listener takes connections: makes the first parked thread.
void PrepareFirstConnectionThread();

// For the accept loop: starts the thread that serves the slot (the parked one, or a new one)
// and returns its handle; none when no thread could be made.
win::HANDLE StartConnectionThread(ConnectionSlot* slot);

// For StopServer and a failed start, once AcceptLoopRunning is clear: ends the parked thread,
// if any, and waits for it (a bounded wait), so that no thread of the run is left waiting for a
// connection.
void EndParkedThread();

// For tests: the connection threads that serve no connection yet, told apart, and the threads
// running, all taken at one moment.
struct SpareThreads {
    int Parked;    // 1 while a thread waits for its slot
    int BeingMade; // 1 while a connection thread, not yet serving, makes its successor
    int Running;   // win::RunningThreadCount()
};
SpareThreads SpareConnectionThreads();
