// The table of open connections: which slots are in use, the end of a connection, and the
// stop's reach to every connection and to the listener. The intake fills the slots and makes
// room in them (Intake.h).
//
// Every socket is closed by the one thread that owns it: a connection's by the thread that
// serves it, the listener by the thread holding the intake as the intake ends, a connection
// still waiting for a place or one that found no thread by the intake's thread. Others only
// interrupt a socket (InterruptSocket), which ends the calls its owner waits in; the owner then
// closes it.
//
// Locking rule: ConnectionTableLock guards every slot's InUse, HandlerThread, TakenAt,
// ClientAddress and ClientSocket, ServerState.ListenSocket once the intake runs, and the clearing
// of AcceptLoopRunning. The intake fills a slot, and cuts one to make room, under it; a
// connection's thread takes its socket out of its slot under it before it closes the socket, and
// gives the slot up under it once its socket is closed; the stop interrupts every socket in the
// table and the listener under it. So an interrupt never reaches a socket that has been closed
// (and whose number the system may have given to another since), and a connection is either
// reached by the stop or refused by the intake, never missed.
#pragma once

#include "ServerState.h"

#include <condition_variable>
#include <mutex>

// See the locking rule above.
extern std::mutex ConnectionTableLock;
// Notified when a slot is given up and when the server stops.
extern std::condition_variable SlotFreed;

// Under ConnectionTableLock: a free slot, or none.
ConnectionSlot* FindFreeSlot();
// Whether the server is stopping: AcceptLoopRunning is clear.
bool ServerStopping();

// For the intake's thread, with a connection in hand that no thread can serve (none could be
// made to take the intake): closes it unanswered and frees its slot.
void CloseUnanswered(ConnectionSlot* slot);

// For StopServer: releases the thread handle and interrupts the socket of every slot in use,
// interrupts the listener, and clears AcceptLoopRunning, in one step. Every connection ends at
// once for its client; the threads close their sockets as they end.
void InterruptAllConnections();
// For a failed start: clears AcceptLoopRunning (no connection of the start's is open).
void ClearAcceptLoopRunning();
// For the intake's thread as the intake ends: closes the listener, taking it out of
// ServerState.ListenSocket first.
void CloseListener(platform::SOCKET listener);

// For a connection thread, once it has decided its request: the connection is answered from
// now on, and cut for a newcomer only should its answer stall. False when it was cut while it
// waited for its request: it ends unanswered.
bool BeginAnswer(ConnectionSlot* slot);

// The end of a connection, on its thread: takes the socket out of the slot and closes it, then
// gives the slot up (releasing a recorded thread handle) and lowers ActiveConnectionCount.
void EndConnection(ConnectionSlot* slot);
