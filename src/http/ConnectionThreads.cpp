// Connection threads and the parked successor; see ConnectionThreads.h.
//
// A hand-over is addressed to one thread: every thread made to park gets a ticket, its number in
// the order they were made; a slot is handed to the parked thread's ticket, and the stop's word
// names the tickets it ends. A parked thread that is slow to run (a loaded machine, a debugger)
// may outlive the stop's bounded wait: it still finds the word meant for it and ends, and never
// takes a slot handed to a thread parked after it.
//
// Locking rule: ParkLock guards everything below it. The parked thread waits on ParkChanged for
// its slot or the stop's word; nobody holds ParkLock while making or waiting for a thread.
#include "http/ConnectionThreads.h"

#include "http/ConnectionHandler.h"
#include "platform/Diagnostics.h"
#include "platform/Faults.h"
#include "platform/Threads.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

namespace {

using Ticket = std::uintptr_t; // passed to the thread as its argument

std::mutex ParkLock;
std::condition_variable ParkChanged;
Ticket LastTicket = 0;            // the ticket of the latest thread made to park
win::HANDLE Parked = nullptr;     // the parked thread's handle, until it is handed a slot
Ticket ParkedTicket = 0;          // the parked thread's ticket
bool Preparing = false;           // a successor is being made
ConnectionSlot* Handed = nullptr; // the slot handed to a parked thread, until it takes it
Ticket HandedTo = 0;              // the ticket of the thread the slot is handed to
Ticket EndedUpTo = 0; // the stop's word: threads with this ticket or an earlier one end unserved

// How long the stop waits for a parked thread to end; it ends at once, and the bound keeps a
// fault from freezing the window.
constexpr win::DWORD ParkedThreadEndMilliseconds = 5000;

bool Running() {
    return ServerState.AcceptLoopRunning.load() != 0;
}

// Under ParkLock: whether a thread is parked that may still be handed a slot. A thread whose
// making outlasted a stop's wait is recorded after that stop, told to end already: its handle
// is let go.
bool ParkedAndWaiting() {
    if (Parked != nullptr && ParkedTicket <= EndedUpTo)
        win::CloseHandle(std::exchange(Parked, nullptr));
    return Parked != nullptr;
}

win::DWORD ServeAndPrepare(ConnectionSlot* slot);

// A successor's routine: parks until the slot handed to its ticket comes, or the stop's word.
// A slot handed to it is served even when the word has come too: the slot waits for it.
win::DWORD Park(void* argument) {
    const Ticket ticket = reinterpret_cast<Ticket>(argument);
    win::FaultInjected(win::Fault::ParkedThreadStart);
    ConnectionSlot* slot = nullptr;
    {
        std::unique_lock<std::mutex> lock(ParkLock);
        const auto handedHere = [ticket] { return Handed != nullptr && HandedTo == ticket; };
        ParkChanged.wait(lock, [&] { return handedHere() || ticket <= EndedUpTo; });
        if (handedHere())
            slot = std::exchange(Handed, nullptr);
    }
    return slot != nullptr ? ServeAndPrepare(slot) : 0;
}

// Makes the next connection's thread, unless one is parked or on its way, or the server has
// stopped. While a handed slot still waits to be taken, the thread it was handed to is still
// to make its own successor once it has taken the slot, so none is made beside it.
void PrepareSuccessor(bool starting) {
    Ticket ticket = 0;
    {
        std::lock_guard<std::mutex> lock(ParkLock);
        if (ParkedAndWaiting() || Preparing || Handed != nullptr || !(starting || Running()))
            return;
        Preparing = true;
        ticket = ++LastTicket;
    }
    const win::HANDLE thread =
        win::CreateThread(nullptr, 0, Park, reinterpret_cast<void*>(ticket), 0, nullptr);
    std::lock_guard<std::mutex> lock(ParkLock);
    Preparing = false;
    Parked = thread;
    ParkedTicket = ticket;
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
        if (ParkedAndWaiting()) {
            QOR_ASSERT(Handed == nullptr); // only the accept thread hands slots, one at a time
            Handed = slot;
            HandedTo = ParkedTicket;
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
        // Every thread made to park so far ends, a successor being made now too: it parks and
        // finds the word at once.
        EndedUpTo = LastTicket;
        ParkChanged.notify_all();
        ParkChanged.wait_for(lock, std::chrono::milliseconds(ParkedThreadEndMilliseconds),
                             [] { return !Preparing; });
        parked = std::exchange(Parked, nullptr);
    }
    if (parked != nullptr) {
        if (win::WaitForSingleObject(parked, ParkedThreadEndMilliseconds) != win::WaitResult::Ended)
            win::ReportProblem("the parked connection thread did not end after the stop");
        win::CloseHandle(parked);
    }
}

SpareThreads SpareConnectionThreads() {
    std::lock_guard<std::mutex> lock(ParkLock);
    return {ParkedAndWaiting() ? 1 : 0, Preparing ? 1 : 0, win::RunningThreadCount()};
}
