// The connection handler run over one socket as a connection thread runs it, for the tests and
// the fuzz targets: a slot filled as the intake fills it.
#pragma once

#include "http/ConnectionHandler.h"
#include "http/ConnectionTable.h"
#include "http/TimeLimits.h"
#include "platform/SystemTime.h"
#include "platform/Winsock.h"

namespace testing_support {

// Serves the connection on the socket on the calling thread, to its end: the socket is closed
// and the slot given up when it returns.
inline void ServeConnection(ConnectionSlot& slot, platform::SOCKET socket) {
    slot.ClientSocket = socket;
    slot.Active = 1;
    slot.TakenAt = platform::SteadyMilliseconds();
    ConnectionHandler(&slot);
}

} // namespace testing_support
