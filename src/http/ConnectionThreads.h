// The threads that serve connections: each serves one connection at a time, connection after
// connection, so that at a steady load no thread is made or ended per connection and the
// accept loop only hands a waiting thread its slot.
//
// A thread that has served its connection parks for the next one while fewer than
// ParkedThreadLimit are parked, and ends otherwise. A thread that takes a slot while none is
// parked first makes a successor that parks, so the next connection finds a thread waiting
// instead of waiting for one to be made; when none is parked all the same, the accept loop
// makes a thread for the slot itself. So while the server runs, its threads are the accept
// thread, the parked threads and one thread per open connection.
#pragma once

#include "ServerState.h"

// Threads parked at most: enough for a browser's six connections and a little more; beyond a
// burst, the threads it needed end.
constexpr int ParkedThreadLimit = 8;

// For OpenListener, before the listener takes connections: makes the first parked thread.
void PrepareFirstConnectionThread();

// For the accept loop: starts the thread that serves the slot (a parked one, or a new one)
// and returns a handle of it for the slot; none when no thread could be made.
platform::HANDLE StartConnectionThread(ConnectionSlot* slot);

// For StopServer and a failed start, once AcceptLoopRunning is clear: ends every parked thread
// and waits for them (a bounded wait), so that no thread of the stopped start is left waiting for a
// connection. A thread still serving ends once its connection has ended.
void EndParkedThreads();
