// The accept loop: one accept thread fills slots of the fixed table of 100 (ConnectionTable.h)
// and starts one connection thread per accepted connection (ConnectionThreads.h).
#include "http/Listener.h"

#include "http/ConnectionTable.h"
#include "http/ConnectionThreads.h"
#include "http/SocketLayer.h"

#include <chrono>

namespace {

// An accept that fails while the server runs (no descriptors left, say) fails again at once
// if tried at once; the loop waits this long before the next try, or less if a stop comes.
constexpr std::chrono::milliseconds AcceptRetryDelay{100};

} // namespace

win::DWORD AcceptLoop(void*) {
    // With all 100 slots in use, the loop waits for one to be given up before accepting again;
    // a stop ends the wait.
    while (WaitForFreeSlot()) {
        win::SocketAddressIn peer{};
        int peerLength = AddressRecordSize;
        const win::SOCKET client = win::accept(ServerState.ListenSocket, &peer, &peerLength);
        if (client == win::InvalidSocket) {
            // After a stop the flag is clear, and the loop ends above. Otherwise the failure
            // is the system's, and trying again at once would only spin.
            PauseUnlessStopped(AcceptRetryDelay);
            continue;
        }
        ConnectionSlot* slot = FillFreeSlot(client);
        if (slot == nullptr)
            continue; // the stop came between the accept and the filling
        RecordHandlerThread(slot, StartConnectionThread(slot));
    }
    return 0;
}
