// The accept loop of a running server.
#pragma once

#include "ServerState.h"

// The accept thread's routine; returns 0 once AcceptLoopRunning is found clear.
win::DWORD AcceptLoop(void* unused);

// For tests: how often the accept loop has paused after a failed accept.
int AcceptLoopPauseCount();
