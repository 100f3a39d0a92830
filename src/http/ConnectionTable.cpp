// The table of open connections and its lock; see ConnectionTable.h for the locking rule.
#include "http/ConnectionTable.h"

#include "ServerState.h"
#include "platform/Threads.h"
#include "platform/Winsock.h"

#include <utility>

namespace {

// Under ConnectionTableLock: frees the slot, giving its socket (if it still holds one) to the
// caller to close, and releases a recorded thread handle.
platform::SOCKET FreeSlot(ConnectionSlot& slot) {
    if (slot.HandlerThread != nullptr) {
        platform::CloseHandle(slot.HandlerThread);
        slot.HandlerThread = nullptr;
    }
    slot.InUse = false;
    return std::exchange(slot.ClientSocket, platform::InvalidSocket);
}

} // namespace

ConnectionSlot ConnectionTable[ConnectionTableSize];
std::mutex ConnectionTableLock;
std::condition_variable SlotFreed;

ConnectionSlot* FindFreeSlot() {
    for (ConnectionSlot& slot : ConnectionTable)
        if (!slot.InUse)
            return &slot;
    return nullptr;
}

bool ServerStopping() {
    return ServerState.AcceptLoopRunning.load() == 0;
}

void CloseUnanswered(ConnectionSlot* slot) {
    platform::SOCKET unanswered = platform::InvalidSocket;
    {
        std::lock_guard<std::mutex> lock(ConnectionTableLock);
        slot->Active.store(0);
        unanswered = FreeSlot(*slot);
    }
    platform::closesocket(unanswered);
    SlotFreed.notify_one();
}

void InterruptAllConnections() {
    std::lock_guard<std::mutex> lock(ConnectionTableLock);
    for (ConnectionSlot& slot : ConnectionTable) {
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

void BeginConnection(ConnectionSlot* slot, platform::DWORD sendStall) {
    ServerState.ActiveConnectionCount.fetch_add(1);
    platform::CollectSends(slot->ClientSocket, slot->Sends, sendStall);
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
        FreeSlot(*slot);
    }
    SlotFreed.notify_one();
    ServerState.ActiveConnectionCount.fetch_sub(1);
}
