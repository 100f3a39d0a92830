// The accept loop of a running server.
#pragma once

#include "ServerState.h"

// The accept thread's routine; returns 0 once AcceptLoopRunning is found clear, having closed
// the listening socket.
platform::DWORD AcceptLoop(void* unused);
