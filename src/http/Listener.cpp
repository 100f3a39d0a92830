// The accept loop: one accept thread fills slots of the fixed table of 100 (ConnectionTable.h),
// making room there when a newcomer finds every place taken, and starts one connection thread
// per accepted connection (ConnectionThreads.h).
#include "http/Listener.h"

#include "http/ConnectionTable.h"
#include "http/ConnectionThreads.h"
#include "http/SocketLayer.h"

#include <atomic>
#include <chrono>

namespace {

// An accept that fails for lack of what the system gives (descriptors, buffers, memory) fails
// again at once if tried at once; the loop waits this long before the next try, or less if a
// stop comes.
constexpr std::chrono::milliseconds AcceptRetryDelay{100};

std::atomic<int> Pauses{0}; // see AcceptLoopPauseCount

// A connection that failed before it was taken (its client reset it, say) hurts no other: the
// next one is accepted at once. Any other failure is the system's, and pauses the loop.
bool FailedForItsConnectionOnly(int error) {
    return error == win::ErrorConnectionReset || error == win::ErrorConnectionAborted;
}

} // namespace

int AcceptLoopPauseCount() {
    return Pauses.load();
}

win::DWORD AcceptLoop(void*) {
    // A connection is accepted also while all 100 slots are in use: the loop then waits with it
    // for a slot, making room if a connection holds its place without use. A stop ends the wait.
    while (ServerState.AcceptLoopRunning.load() != 0) {
        win::SocketAddressIn peer{};
        int peerLength = AddressRecordSize;
        const win::SOCKET client = win::accept(ServerState.ListenSocket, &peer, &peerLength);
        if (client == win::InvalidSocket) {
            // After a stop the flag is clear, and the loop ends above.
            if (!FailedForItsConnectionOnly(win::WSAGetLastError())) {
                Pauses.fetch_add(1);
                PauseUnlessStopped(AcceptRetryDelay);
            }
            continue;
        }
        ConnectionSlot* slot = TakeSlot(client);
        if (slot == nullptr)
            continue; // the stop came before a slot was free
        RecordHandlerThread(slot, StartConnectionThread(slot));
    }
    return 0;
}
