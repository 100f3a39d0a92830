// Listener and connection table: one accept thread fills slots of a fixed table of 100 and
// starts one connection thread per accepted connection.
#include "http/Listener.h"

#include "http/ConnectionHandler.h"
#include "http/SocketLayer.h"
#include "platform/Diagnostics.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

std::mutex ConnectionTableLock;    // see the locking rule in Listener.h
std::condition_variable SlotFreed; // signalled when a slot is given up or the loop must end

// An accept that fails while the server runs (no descriptors left, say) fails again at once
// if tried at once; the loop waits this long before the next try, or less if a stop comes.
constexpr std::chrono::milliseconds AcceptRetryDelay{100};

// Under ConnectionTableLock: a free slot, or none.
ConnectionSlot* FindFreeSlot() {
    for (ConnectionSlot& slot : ServerState.ConnectionTable)
        if (!slot.InUse)
            return &slot;
    return nullptr;
}

void CloseClientSocket(ConnectionSlot& slot) {
    const win::SOCKET socket = slot.ClientSocket.exchange(win::InvalidSocket);
    if (socket != win::InvalidSocket)
        win::closesocket(socket);
}

} // namespace

win::DWORD AcceptLoop(void*) {
    for (;;) {
        {
            // With all 100 slots in use, wait for one to be given up before accepting again;
            // a stop ends the wait.
            std::unique_lock<std::mutex> lock(ConnectionTableLock);
            SlotFreed.wait(lock, [] {
                return ServerState.AcceptLoopRunning.load() == 0 || FindFreeSlot() != nullptr;
            });
            if (ServerState.AcceptLoopRunning.load() == 0)
                return 0;
        }

        win::SocketAddressIn peer{};
        int peerLength = AddressRecordSize;
        const win::SOCKET client = win::accept(ServerState.ListenSocket, &peer, &peerLength);
        if (client == win::InvalidSocket) {
            // After a stop the flag is clear, and the loop ends above. Otherwise the failure
            // is the system's, and trying again at once would only spin.
            std::unique_lock<std::mutex> lock(ConnectionTableLock);
            SlotFreed.wait_for(lock, AcceptRetryDelay,
                               [] { return ServerState.AcceptLoopRunning.load() == 0; });
            continue;
        }

        ConnectionSlot* slot = nullptr;
        {
            std::lock_guard<std::mutex> lock(ConnectionTableLock);
            if (ServerState.AcceptLoopRunning.load() != 0) {
                slot = FindFreeSlot();
                // Only this thread fills slots, and it found one free before the accept.
                QOR_ASSERT(slot != nullptr);
                slot->InUse = true;
                slot->HandlerThread = nullptr;
                slot->ClientSocket.store(client);
                slot->Active.store(1);
            }
        }
        if (slot == nullptr) { // the stop came between the accept and the filling
            win::closesocket(client);
            continue;
        }

        const win::HANDLE thread =
            win::CreateThread(nullptr, 0, ConnectionHandler, slot, 0, nullptr);
        std::lock_guard<std::mutex> lock(ConnectionTableLock);
        if (thread == nullptr) {
            // No thread for it: the connection is closed unanswered and its slot freed.
            slot->Active.store(0);
            CloseClientSocket(*slot);
            slot->InUse = false;
        } else if (slot->InUse) {
            slot->HandlerThread = thread;
        } else {
            // The thread has ended already (only this thread fills slots, so the slot cannot
            // hold another connection yet): nobody else will release its handle.
            win::CloseHandle(thread);
        }
    }
}

void CloseAllConnections() {
    std::lock_guard<std::mutex> lock(ConnectionTableLock);
    for (ConnectionSlot& slot : ServerState.ConnectionTable) {
        if (!slot.InUse)
            continue;
        if (slot.HandlerThread != nullptr) {
            win::CloseHandle(slot.HandlerThread);
            slot.HandlerThread = nullptr;
        }
        CloseClientSocket(slot);
    }
    ServerState.AcceptLoopRunning.store(0);
    SlotFreed.notify_all();
}

void EndConnection(ConnectionSlot* slot) {
    CloseClientSocket(*slot);
    {
        std::lock_guard<std::mutex> lock(ConnectionTableLock);
        if (slot->HandlerThread != nullptr) {
            win::CloseHandle(slot->HandlerThread);
            slot->HandlerThread = nullptr;
        }
        slot->InUse = false;
    }
    SlotFreed.notify_one();
    ServerState.ActiveConnectionCount.fetch_sub(1);
}
