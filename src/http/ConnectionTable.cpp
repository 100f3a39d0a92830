// The table of open connections and its lock; see ConnectionTable.h for the locking rule.
#include "http/ConnectionTable.h"

#include "http/TimeLimits.h"
#include "platform/Diagnostics.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace {

std::mutex ConnectionTableLock;    // see the locking rule in ConnectionTable.h
std::condition_variable SlotFreed; // signalled when a slot is given up or the loop must end

// Under ConnectionTableLock: a free slot, or none.
ConnectionSlot* FindFreeSlot() {
    for (ConnectionSlot& slot : ServerState.ConnectionTable)
        if (!slot.InUse)
            return &slot;
    return nullptr;
}

// With every slot in use, how often the accept loop looks again for a connection to cut: an
// answer may stall, and a lagging thread read its request, at any moment, and neither tells.
constexpr std::int64_t LookAgainMilliseconds = 250;

// Under ConnectionTableLock, with every slot in use: marks Cut and returns the connection that
// has held its place longest without use, past its grace; or none, with lookAgain brought
// forward to when the next one passes its grace. Without use is a connection whose request has
// not come since its taking (unless bytes wait on it that its thread has yet to read: then its
// thread lags, not its client), or whose answer's sends have moved nothing for a while. A
// connection whose answer moves is never chosen.
ConnectionSlot* CutLongestUnused(std::int64_t now, std::int64_t& lookAgain) {
    const TimeLimits limits = CurrentTimeLimits();
    ConnectionSlot* longest = nullptr;
    ConnectionPhase longestPhase = ConnectionPhase::Cut;
    std::int64_t longestUnused = 0;
    for (ConnectionSlot& slot : ServerState.ConnectionTable) {
        QOR_ASSERT(slot.InUse);
        const platform::SOCKET socket = slot.ClientSocket;
        const ConnectionPhase phase = slot.Phase.load();
        std::int64_t unused = 0;
        std::int64_t grace = 0;
        if (phase == ConnectionPhase::Receiving) {
            unused = now - slot.TakenAt;
            grace = limits.RequestGraceMilliseconds;
            unsigned long unread = 0;
            if (unused >= grace &&
                platform::ioctlsocket(socket, platform::IoctlCommand::BytesReadable, &unread) ==
                    0 &&
                unread > 0)
                continue;
        } else if (phase == ConnectionPhase::Answering) {
            unused = slot.Sends.StalledFor();
            grace = limits.StallGraceMilliseconds;
            if (unused == 0)
                continue;
        } else {
            continue; // cut already, and about to be given up
        }
        if (unused < grace) {
            lookAgain = std::min(lookAgain, now + grace - unused);
        } else if (unused > longestUnused) {
            longest = &slot;
            longestPhase = phase;
            longestUnused = unused;
        }
    }
    // Its thread may have decided its request meanwhile: it is answered then, not cut.
    if (longest == nullptr ||
        !longest->Phase.compare_exchange_strong(longestPhase, ConnectionPhase::Cut))
        return nullptr;
    return longest;
}

bool Stopped() {
    return ServerState.AcceptLoopRunning.load() == 0;
}

// Under ConnectionTableLock: frees the slot, giving its socket (if it still holds one) to the
// caller to close, and releases a recorded thread handle.
platform::SOCKET GiveUp(ConnectionSlot& slot) {
    if (slot.HandlerThread != nullptr) {
        platform::CloseHandle(slot.HandlerThread);
        slot.HandlerThread = nullptr;
    }
    slot.InUse = false;
    return std::exchange(slot.ClientSocket, platform::InvalidSocket);
}

} // namespace

void PauseUnlessStopped(std::chrono::milliseconds pause) {
    std::unique_lock<std::mutex> lock(ConnectionTableLock);
    SlotFreed.wait_for(lock, pause, Stopped);
}

ConnectionSlot* TakeSlot(platform::SOCKET client) {
    {
        std::unique_lock<std::mutex> lock(ConnectionTableLock);
        bool cutOne = false; // a connection was cut for this one; its thread is giving it up
        while (!Stopped()) {
            if (ConnectionSlot* slot = FindFreeSlot()) {
                slot->InUse = true;
                slot->HandlerThread = nullptr;
                slot->TakenAt = LimitClock();
                slot->Phase.store(ConnectionPhase::Receiving);
                slot->ClientSocket = client;
                slot->Active.store(1);
                return slot;
            }
            const std::int64_t now = LimitClock();
            std::int64_t lookAgain = now + LookAgainMilliseconds;
            if (!cutOne) {
                if (ConnectionSlot* unused = CutLongestUnused(now, lookAgain)) {
                    // Its receive or send fails at once, and its thread gives the slot up.
                    platform::InterruptSocket(unused->ClientSocket);
                    cutOne = true;
                    continue;
                }
            }
            SlotFreed.wait_for(lock, std::chrono::milliseconds(lookAgain - now));
        }
    }
    platform::closesocket(client); // the server stopped before a slot was free
    return nullptr;
}

void RecordHandlerThread(ConnectionSlot* slot, platform::HANDLE thread) {
    platform::SOCKET unanswered = platform::InvalidSocket;
    {
        std::lock_guard<std::mutex> lock(ConnectionTableLock);
        if (thread == nullptr) {
            // No thread for it: the accept thread closes the connection unanswered, and its
            // slot is free again.
            slot->Active.store(0);
            unanswered = GiveUp(*slot);
        } else if (slot->InUse) {
            slot->HandlerThread = thread;
        } else {
            // The thread has ended already (only the accept thread fills slots, so the slot
            // cannot hold another connection yet): nobody else will release its handle.
            platform::CloseHandle(thread);
        }
    }
    if (unanswered != platform::InvalidSocket) {
        platform::closesocket(unanswered);
        SlotFreed.notify_one();
    }
}

void InterruptAllConnections() {
    std::lock_guard<std::mutex> lock(ConnectionTableLock);
    for (ConnectionSlot& slot : ServerState.ConnectionTable) {
        if (!slot.InUse)
            continue;
        if (slot.HandlerThread != nullptr) {
            platform::CloseHandle(slot.HandlerThread);
            slot.HandlerThread = nullptr;
        }
        platform::InterruptSocket(slot.ClientSocket);
    }
    platform::InterruptSocket(ServerState.ListenSocket);
    ServerState.AcceptLoopRunning.store(0);
    SlotFreed.notify_all();
}

void ClearAcceptLoopRunning() {
    std::lock_guard<std::mutex> lock(ConnectionTableLock);
    ServerState.AcceptLoopRunning.store(0);
    SlotFreed.notify_all();
}

void CloseListener(platform::SOCKET listener) {
    {
        std::lock_guard<std::mutex> lock(ConnectionTableLock);
        if (ServerState.ListenSocket == listener)
            ServerState.ListenSocket = platform::InvalidSocket;
    }
    platform::closesocket(listener);
}

bool BeginAnswer(ConnectionSlot* slot) {
    ConnectionPhase receiving = ConnectionPhase::Receiving;
    return slot->Phase.compare_exchange_strong(receiving, ConnectionPhase::Answering);
}

void EndConnection(ConnectionSlot* slot) {
    platform::SOCKET socket = platform::InvalidSocket;
    {
        std::lock_guard<std::mutex> lock(ConnectionTableLock);
        socket = std::exchange(slot->ClientSocket, platform::InvalidSocket);
    }
    // Out of the slot, no interrupt reaches the socket any more; the slot, and with it the send
    // buffer that the close hands on and frees, is still the connection's own.
    platform::closesocket(socket);
    {
        std::lock_guard<std::mutex> lock(ConnectionTableLock);
        GiveUp(*slot);
    }
    SlotFreed.notify_one();
    ServerState.ActiveConnectionCount.fetch_sub(1);
}
