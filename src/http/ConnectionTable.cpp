// The table of open connections and its lock; see ConnectionTable.h for the locking rule.
#include "http/ConnectionTable.h"

#include "platform/Diagnostics.h"

#include <condition_variable>
#include <mutex>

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

bool Stopped() {
    return ServerState.AcceptLoopRunning.load() == 0;
}

void CloseClientSocket(ConnectionSlot& slot) {
    const win::SOCKET socket = slot.ClientSocket.exchange(win::InvalidSocket);
    if (socket != win::InvalidSocket)
        win::closesocket(socket);
}

} // namespace

bool WaitForFreeSlot() {
    std::unique_lock<std::mutex> lock(ConnectionTableLock);
    SlotFreed.wait(lock, [] { return Stopped() || FindFreeSlot() != nullptr; });
    return !Stopped();
}

void PauseUnlessStopped(std::chrono::milliseconds pause) {
    std::unique_lock<std::mutex> lock(ConnectionTableLock);
    SlotFreed.wait_for(lock, pause, Stopped);
}

ConnectionSlot* FillFreeSlot(win::SOCKET client) {
    {
        std::lock_guard<std::mutex> lock(ConnectionTableLock);
        if (!Stopped()) {
            ConnectionSlot* slot = FindFreeSlot();
            // Only the accept thread fills slots, and it found one free before the accept.
            QOR_ASSERT(slot != nullptr);
            slot->InUse = true;
            slot->HandlerThread = nullptr;
            slot->ClientSocket.store(client);
            slot->Active.store(1);
            return slot;
        }
    }
    win::closesocket(client); // the stop came between the accept and the filling
    return nullptr;
}

void RecordHandlerThread(ConnectionSlot* slot, win::HANDLE thread) {
    std::lock_guard<std::mutex> lock(ConnectionTableLock);
    if (thread == nullptr) {
        // No thread for it: the connection is closed unanswered and its slot freed.
        slot->Active.store(0);
        CloseClientSocket(*slot);
        slot->InUse = false;
    } else if (slot->InUse) {
        slot->HandlerThread = thread;
    } else {
        // The thread has ended already (only the accept thread fills slots, so the slot cannot
        // hold another connection yet): nobody else will release its handle.
        win::CloseHandle(thread);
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

void ClearAcceptLoopRunning() {
    std::lock_guard<std::mutex> lock(ConnectionTableLock);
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
