// The accept loop: one accept thread fills slots of the fixed table of 100 (ConnectionTable.h),
// making room there when a newcomer finds every place taken, and starts one connection thread
// per accepted connection (ConnectionThreads.h).
#include "http/Listener.h"

#include "Observers.h"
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
    return error == platform::ErrorConnectionReset || error == platform::ErrorConnectionAborted;
}

} // namespace

int AcceptLoopPauseCount() {
    return Pauses.load();
}

platform::DWORD AcceptLoop(void*) {
    // The listener is this thread's from now on: the stop only interrupts it, and the thread
    // closes it as it ends.
    const platform::SOCKET listener = ServerState.ListenSocket;
    // A connection is accepted also while all 100 slots are in use: the loop then waits with it
    // for a slot, making room if a connection holds its place without use. A stop ends the wait.
    while (ServerState.AcceptLoopRunning.load() != 0) {
        platform::SocketAddressIn peer{};
        int peerLength = AddressRecordSize;
        const platform::SOCKET client = platform::accept(listener, &peer, &peerLength);
        if (client == platform::InvalidSocket) {
            // After a stop the flag is clear, and the loop ends above.
            if (ServerState.AcceptLoopRunning.load() != 0 &&
                !FailedForItsConnectionOnly(platform::WSAGetLastError())) {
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
    CloseListener(listener);
    return 0;
}
