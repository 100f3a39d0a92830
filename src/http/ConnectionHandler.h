// The routine of a connection thread: receives one request, answers it, logs it, ends.
#pragma once

#include "ServerState.h"

// RequestTextSize: 4095 bytes of request text and a NUL.
inline constexpr int RequestTextSize = 4096;

// The thread routine, given the address of its ConnectionSlot. Returns 0 on every path.
win::DWORD ConnectionHandler(void* slot);
