// Connection threads that serve connection after connection, and the parked ones; see
// ConnectionThreads.h.
//
// Every thread has a record of its own (Worker), made by its maker and deleted by the thread at
// its end. A hand-over is addressed to one parked thread: the accept loop puts the slot into
// that thread's record and wakes it alone. The stop's word is addressed the same way, to every
// thread parked at the time; and a thread belongs to the run it was made in, so once that run
// has ended it never parks again, and never takes a slot of a later run. A parked thread that
// is slow to run (a loaded machine, a debugger) may outlive the stop's bounded wait: it still
// finds the word in its record and ends.
//
// Locking rule: ParkLock guards every record's fields but Successor, the parked list, Making,
// Run and EndedRun. A thread waits on its own record's Wake under it, the stop on MakingDone;
// whoever changes what a thread waits for notifies it while still holding ParkLock (the record
// may be gone once the lock is let go). Nobody holds ParkLock while making a thread or waiting
// for one to end.
#include "http/ConnectionThreads.h"

#include "http/ConnectionHandler.h"
#include "platform/Diagnostics.h"
#include "platform/Faults.h"
#include "platform/Threads.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

namespace {

struct Worker {
    explicit Worker(ConnectionSlot* slot, std::uint64_t run)
        : Successor(slot == nullptr), Handed(slot), Run(run) {}

    std::condition_variable Wake; // the thread waits on it for what follows to change
    const bool Successor;         // made to park before it serves anything
    ConnectionSlot* Handed;       // the next slot to serve, until the thread takes it
    std::uint64_t Run;            // the run the thread serves
    win::HANDLE Handle = nullptr; // the thread's own handle, once its maker has it
    bool Recorded = false;        // the maker is done with the record
    bool Ended = false;           // the stop's word: end instead of serving again
};

std::mutex ParkLock;
std::condition_variable MakingDone;       // the stop waits on it for a successor's making
Worker* ParkedWorkers[ParkedThreadLimit]; // the parked threads, the latest parked last
int ParkedCount = 0;
bool Making = false;        // a successor is being made
std::uint64_t Run = 0;      // one more at every start
std::uint64_t EndedRun = 0; // the latest run whose parked threads were told to end

// How long the stop waits for the parked threads to end; they end at once, and the bound keeps
// a fault from freezing the window.
constexpr std::chrono::milliseconds ParkedThreadsEndTime{5000};

// Under ParkLock: whether threads of the run may still park and be handed slots.
bool Live(std::uint64_t run) {
    return run == Run && EndedRun != Run;
}

// Under ParkLock, for a parked thread: waits for a slot handed to it, or its word to end (none).
ConnectionSlot* AwaitSlot(std::unique_lock<std::mutex>& lock, Worker& self) {
    self.Wake.wait(lock, [&] { return self.Handed != nullptr || self.Ended; });
    return std::exchange(self.Handed, nullptr);
}

// After a connection: parks the thread for the next one while its run goes on and the parked
// are not enough yet, or tells it to end (none).
ConnectionSlot* ParkAgain(Worker& self) {
    std::unique_lock<std::mutex> lock(ParkLock);
    self.Wake.wait(lock, [&] { return self.Recorded; }); // its maker is about to record it
    if (!Live(self.Run) || ParkedCount == ParkedThreadLimit)
        return nullptr;
    ParkedWorkers[ParkedCount++] = &self;
    return AwaitSlot(lock, self);
}

void PrepareSuccessor(std::uint64_t run);

win::DWORD ServeConnections(void* argument) {
    Worker& self = *static_cast<Worker*>(argument);
    ConnectionSlot* slot = nullptr;
    if (self.Successor) {
        win::FaultInjected(win::Fault::ParkedThreadStart);
        std::unique_lock<std::mutex> lock(ParkLock);
        slot = AwaitSlot(lock, self);
    } else {
        std::lock_guard<std::mutex> lock(ParkLock);
        slot = std::exchange(self.Handed, nullptr);
    }
    while (slot != nullptr) {
        PrepareSuccessor(self.Run);
        ConnectionHandler(slot);
        slot = ParkAgain(self);
    }
    win::HANDLE own = nullptr;
    {
        std::unique_lock<std::mutex> lock(ParkLock);
        self.Wake.wait(lock, [&] { return self.Recorded; });
        own = self.Handle;
    }
    win::CloseHandle(own);
    delete &self;
    return 0;
}

// Makes a thread for a slot, or (none) a successor that parks, and returns a handle of it for
// the slot (none for a successor, or when no thread could be made). A successor whose run has
// ended meanwhile, or that finds enough parked already, is told to end instead.
win::HANDLE MakeThread(ConnectionSlot* slot, std::uint64_t run) {
    auto* worker = new Worker(slot, run);
    const win::HANDLE thread = win::CreateThread(nullptr, 0, ServeConnections, worker, 0, nullptr);
    std::lock_guard<std::mutex> lock(ParkLock);
    if (worker->Successor) {
        Making = false;
        MakingDone.notify_all();
    }
    if (thread == nullptr) {
        delete worker;
        return nullptr;
    }
    worker->Handle = thread;
    worker->Recorded = true;
    if (worker->Successor) {
        if (Live(run) && ParkedCount < ParkedThreadLimit)
            ParkedWorkers[ParkedCount++] = worker;
        else
            worker->Ended = true;
    }
    worker->Wake.notify_one();
    return worker->Successor ? nullptr : win::DuplicateHandle(thread);
}

// Makes a successor for the run, unless a thread is parked or on its way, or the run has
// ended.
void PrepareSuccessor(std::uint64_t run) {
    {
        std::lock_guard<std::mutex> lock(ParkLock);
        if (ParkedCount > 0 || Making || !Live(run))
            return;
        Making = true;
    }
    MakeThread(nullptr, run);
}

} // namespace

void PrepareFirstConnectionThread() {
    std::uint64_t run = 0;
    {
        std::lock_guard<std::mutex> lock(ParkLock);
        run = ++Run;
    }
    PrepareSuccessor(run);
}

win::HANDLE StartConnectionThread(ConnectionSlot* slot) {
    std::uint64_t run = 0;
    {
        std::lock_guard<std::mutex> lock(ParkLock);
        if (ParkedCount > 0) {
            Worker& worker = *ParkedWorkers[--ParkedCount];
            QOR_ASSERT(worker.Handed == nullptr && !worker.Ended && worker.Run == Run);
            worker.Handed = slot;
            worker.Wake.notify_one();
            return win::DuplicateHandle(worker.Handle);
        }
        run = Run;
    }
    return MakeThread(slot, run);
}

void EndParkedThreads() {
    win::HANDLE parked[ParkedThreadLimit];
    int count = 0;
    {
        std::unique_lock<std::mutex> lock(ParkLock);
        EndedRun = Run; // no thread of the run parks from now on
        // A successor being made parks once made: its making is waited for.
        MakingDone.wait_for(lock, ParkedThreadsEndTime, [] { return !Making; });
        while (ParkedCount > 0) {
            Worker& worker = *ParkedWorkers[--ParkedCount];
            worker.Ended = true;
            worker.Wake.notify_one();
            parked[count++] = win::DuplicateHandle(worker.Handle);
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + ParkedThreadsEndTime;
    bool allEnded = true;
    for (int i = 0; i < count; ++i) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const auto wait = static_cast<win::DWORD>(std::max<long long>(left.count(), 0));
        if (win::WaitForSingleObject(parked[i], wait) != win::WaitResult::Ended)
            allEnded = false;
        win::CloseHandle(parked[i]);
    }
    if (!allEnded)
        win::ReportProblem("the parked connection thread did not end after the stop");
}

SpareThreads SpareConnectionThreads() {
    std::lock_guard<std::mutex> lock(ParkLock);
    return {ParkedCount, Making ? 1 : 0, win::RunningThreadCount()};
}
