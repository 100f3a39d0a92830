// The table of open connections: which slots are in use, the filling of a slot by the accept
// loop, the end of a connection, and the closing of every connection at a stop.
//
// Locking rule: ConnectionTableLock (ConnectionTable.cpp) guards every slot's InUse,
// HandlerThread and TakenAt and the clearing of AcceptLoopRunning. The accept thread fills a
// slot, and cuts one to make room, under it; a connection thread gives its slot up under it,
// and StopServer closes the slots in use under it, so a connection is either reached by the
// stop or refused by the accept loop, never missed.
#pragma once

#include "ServerState.h"

#include <chrono>

// For the accept loop, with a connection it has accepted: fills a free slot with it and sets
// Active. While every slot is in use it waits for one to be given up, and makes room: it cuts
// the connection that has held its place longest without use, past its grace (TimeLimits.h),
// by closing its socket as the stop does, one at a time. None (and the socket closed) once the
// server stops.
ConnectionSlot* TakeSlot(win::SOCKET client);
// For the accept loop, after a failed accept: waits that long, or less when the server stops.
void PauseUnlessStopped(std::chrono::milliseconds pause);
// For the accept loop, once the slot's thread has been created: records its handle, or, with
// none (the thread could not be made), closes the connection unanswered and frees the slot.
void RecordHandlerThread(ConnectionSlot* slot, win::HANDLE thread);

// For StopServer: releases the thread handle and closes the socket of every slot in use, and
// clears AcceptLoopRunning, in one step.
void CloseAllConnections();
// For a failed start: clears AcceptLoopRunning (no connection of the start's is open).
void ClearAcceptLoopRunning();

// For a connection thread, once it has decided its request: the connection is answered from
// now on, and cut for a newcomer only should its answer stall. False when it was cut while it
// waited for its request: it ends unanswered.
bool BeginAnswer(ConnectionSlot* slot);

// The end of a connection thread: closes its socket unless the stop has done so, gives the
// slot up (releasing a recorded thread handle), and lowers ActiveConnectionCount.
void EndConnection(ConnectionSlot* slot);
