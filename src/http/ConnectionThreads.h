// The threads that serve connections. One of them at a time holds the intake (Intake.h); the
// one that takes a connection from it serves that connection itself, having first handed the
// intake to a parked thread (or to a new one where none is parked), so that a request's way
// through the server wakes no thread but the next to take the intake, and stays on the
// processor it came in on. A thread that has served its connection parks until it is handed
// the intake again.
//
// The threads follow the load: at a steady load no thread is made or ended per connection; a
// thread parked longer than IdleThreadMilliseconds with nothing to do ends while more than
// IdleThreadsKept are parked, so an idle server keeps a handful, which wait without a bound and
// cost nothing.
#pragma once

#include "http/ConnectionTable.h"
#include "platform/WinTypes.h"

// Threads parked at most: one for each place and one to take the intake.
inline constexpr int ParkedThreadLimit = ConnectionTableSize + 1;

// For OpenListener, once the listener listens: makes the first thread, which holds the intake,
// and returns a handle of it (none when no thread could be made).
platform::HANDLE StartIntakeThread();

// For StopServer, once every connection and the listener are interrupted and AcceptLoopRunning
// is clear: ends every parked thread, and waits (each wait bounded) for them and for the thread
// holding the intake to have closed the listener, so that no thread of the stopped start is left
// waiting for a connection and a start that follows binds the port again; a wait that runs out
// its time is reported. A thread still serving ends once its connection has ended.
void EndIntakeAndParkedThreads();
