// The connection handler run over one socket as a connection thread runs it, for the tests and
// the fuzz targets: a slot filled as the accept loop fills it, and, where asked, the handler's
// sends collected in the slot's buffer as a served connection's are.
#pragma once

#include "ServerState.h"
#include "http/ConnectionHandler.h"
#include "http/TimeLimits.h"

namespace testing_support {

// Serves the connection on the socket on the calling thread, to its end: the socket is closed
// and the slot given up when it returns.
inline void ServeConnection(ConnectionSlot& slot, platform::SOCKET socket, bool collectSends) {
    slot.ClientSocket = socket;
    slot.Active = 1;
    slot.TakenAt = LimitClock();
    if (collectSends)
        platform::CollectSends(socket, slot.Sends);
    ConnectionHandler(&slot);
}

} // namespace testing_support
