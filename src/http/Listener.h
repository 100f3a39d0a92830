// The accept loop and the table of open connections.
//
// Locking rule: ConnectionTableLock (Listener.cpp) guards every slot's InUse and HandlerThread
// and the clearing of AcceptLoopRunning. The accept thread fills a slot under it, a connection
// thread gives its slot up under it, and StopServer closes the slots in use under it, so a
// connection is either reached by the stop or refused by the accept loop, never missed.
#pragma once

#include "ServerState.h"

// The accept thread's routine; returns 0 once AcceptLoopRunning is found clear.
win::DWORD AcceptLoop(void* unused);

// For StopServer: releases the thread handle and closes the socket of every slot in use, and
// clears AcceptLoopRunning, in one step.
void CloseAllConnections();

// The end of a connection thread: closes its socket unless the stop has done so, gives the
// slot up (releasing a recorded thread handle), and lowers ActiveConnectionCount.
void EndConnection(ConnectionSlot* slot);
