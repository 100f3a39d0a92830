// Connection threads and the parked successor; see ConnectionThreads.h.
//
// Locking rule: ParkLock guards everything below it. The parked thread waits on ParkChanged for
// its slot or the stop's word; nobody holds ParkLock while making or waiting for a thread.
#include "http/ConnectionThreads.h"

#include "http/ConnectionHandler.h"
#include "platform/Diagnostics.h"
#include "platform/Threads.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace {

std::mutex ParkLock;
std::condition_variable ParkChanged;
win::HANDLE Parked = nullptr;     // the parked thread's handle, until it is handed a slot
bool Preparing = false;           // a successor is being made
ConnectionSlot* Handed = nullptr; // the slot handed to the parked thread, until it takes it
bool EndParked = false;           // the stop's word: a parked thread ends without a slot

// How long the stop waits for a parked thread to end; it ends at once, and the bound keeps a
// fault from freezing the window.
constexpr win::DWORD ParkedThreadEndMilliseconds = 5000;

bool Running() {
    return ServerState.AcceptLoopRunning.load() != 0;
}

win::DWORD ServeAndPrepare(ConnectionSlot* slot);

// A successor's routine: parks until it is handed a slot or told to end.
win::DWORD Park(void*) {
    ConnectionSlot* slot = nullptr;
    {
        std::unique_lock<std::mutex> lock(ParkLock);
        ParkChanged.wait(lock, [] { return Handed != nullptr || EndParked; });
        slot = std::exchange(Handed, nullptr);
    }
    return slot != nullptr ? ServeAndPrepare(slot) : 0;
}

// Makes the next connection's thread, unless one is parked or on its way, or the server has
// stopped. While a handed slot still waits to be taken, the thread it was handed to is the one
// in Park: it makes the successor itself once it has taken the slot, so no other thread ever
// waits beside it for the same hand-over.
void PrepareSuccessor(bool starting) {
    {
        std::lock_guard<std::mutex> lock(ParkLock);
        if (Parked != nullptr || Preparing || Handed != nullptr || EndParked ||
            !(starting || Running()))
            return;
        Preparing = true;
    }
    const win::HANDLE thread = win::CreateThread(nullptr, 0, Park, nullptr, 0, nullptr);
    std::lock_guard<std::mutex> lock(ParkLock);
    Preparing = false;
    Parked = thread;
    ParkChanged.notify_all(); // the stop may be waiting for the making to end
}

// A connection thread: makes its successor, then serves its connection.
win::DWORD ServeAndPrepare(ConnectionSlot* slot) {
    PrepareSuccessor(false);
    return ConnectionHandler(slot);
}

win::DWORD ServeNew(void* slot) {
    return ServeAndPrepare(static_cast<ConnectionSlot*>(slot));
}

} // namespace

void PrepareFirstConnectionThread() {
    PrepareSuccessor(true);
}

win::HANDLE StartConnectionThread(ConnectionSlot* slot) {
    {
        std::lock_guard<std::mutex> lock(ParkLock);
        if (Parked != nullptr) {
            QOR_ASSERT(Handed == nullptr); // only the accept thread hands slots, one at a time
            Handed = slot;
            ParkChanged.notify_all();
            return std::exchange(Parked, nullptr);
        }
    }
    return win::CreateThread(nullptr, 0, ServeNew, slot, 0, nullptr);
}

void EndParkedThread() {
    win::HANDLE parked = nullptr;
    {
        std::unique_lock<std::mutex> lock(ParkLock);
        EndParked = true;
        ParkChanged.notify_all();
        // A successor being made now parks and finds the word at once.
        ParkChanged.wait_for(lock, std::chrono::milliseconds(ParkedThreadEndMilliseconds),
                             [] { return !Preparing; });
        parked = std::exchange(Parked, nullptr);
    }
    if (parked != nullptr) {
        if (win::WaitForSingleObject(parked, ParkedThreadEndMilliseconds) != win::WaitResult::Ended)
            win::ReportProblem("the parked connection thread did not end after the stop");
        win::CloseHandle(parked);
    }
    std::lock_guard<std::mutex> lock(ParkLock);
    EndParked = false;
}

int ParkedThreadCount() {
    std::lock_guard<std::mutex> lock(ParkLock);
    return Parked != nullptr || Preparing ? 1 : 0;
}
