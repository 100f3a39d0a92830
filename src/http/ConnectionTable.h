// The table of open connections: which slots are in use, the filling of a slot by the accept
// loop, the end of a connection, and the closing of every connection at a stop.
//
// Locking rule: ConnectionTableLock (ConnectionTable.cpp) guards every slot's InUse and
// HandlerThread and the clearing of AcceptLoopRunning. The accept thread fills a slot under it,
// a connection thread gives its slot up under it, and StopServer closes the slots in use under
// it, so a connection is either reached by the stop or refused by the accept loop, never missed.
#pragma once

#include "ServerState.h"

#include <chrono>

// For the accept loop: waits until a slot is free or the server stops; false once
// AcceptLoopRunning is clear.
bool WaitForFreeSlot();
// For the accept loop, after a failed accept: waits that long, or less when the server stops.
void PauseUnlessStopped(std::chrono::milliseconds pause);
// For the accept loop: fills a free slot with an accepted socket and sets Active; none (and the
// socket closed) when the server has stopped meanwhile.
ConnectionSlot* FillFreeSlot(win::SOCKET client);
// For the accept loop, once the slot's thread has been created: records its handle, or, with
// none (the thread could not be made), closes the connection unanswered and frees the slot.
void RecordHandlerThread(ConnectionSlot* slot, win::HANDLE thread);

// For StopServer: releases the thread handle and closes the socket of every slot in use, and
// clears AcceptLoopRunning, in one step.
void CloseAllConnections();
// For a failed start: clears AcceptLoopRunning (no connection of the start's is open).
void ClearAcceptLoopRunning();

// The end of a connection thread: closes its socket unless the stop has done so, gives the
// slot up (releasing a recorded thread handle), and lowers ActiveConnectionCount.
void EndConnection(ConnectionSlot* slot);
