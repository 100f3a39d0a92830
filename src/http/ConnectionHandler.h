// A connection's routine on its connection thread: receives one request, answers it, logs it,
// and ends the connection.
#pragma once

#include "http/ConnectionTable.h"

// At most this many bytes of a request are kept and looked at.
inline constexpr int RequestTextCapacity = 4095;

// Serves the connection in the slot, from its first receive to the end of the connection
// (EndConnection, ConnectionTable.h).
void ConnectionHandler(ConnectionSlot* slot);
