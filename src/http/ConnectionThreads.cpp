// Connection threads that serve connection after connection, and the parked ones; see
// ConnectionThreads.h.
//
// Every thread has a record of its own (Worker), taken by its maker and given back by the
// thread at its end. A hand-over is addressed to one parked thread: the accept loop puts the
// slot into that thread's record and wakes it alone. The stop's word is addressed the same way,
// to every thread parked at the time; and a thread belongs to the run it was made in, so once
// that run has ended it never parks again, and never takes a slot of a later run. A parked
// thread that is slow to run (a loaded machine, a debugger) may outlive the stop's bounded
// wait: it still finds the word in its record and ends.
//
// Records are never freed: one whose thread has ended waits on a free list for a later thread.
// So whoever changes what a thread waits for notifies it after letting ParkLock go (a thread
// woken while the lock is still held would only block on the lock again): a notify that comes
// late still reaches a record, and at worst wakes a later thread, which looks and waits on.
//
// Locking rule: ParkLock guards every record's fields, the free list, the parked list, Making,
// Run and EndedRun. A thread waits on its own record's Wake under it, the stop on MakingDone.
// Nobody holds ParkLock while making a thread or waiting for one to end.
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
    std::condition_variable Wake;     // the thread waits on it for what follows to change
    bool Successor = false;           // made to park before it serves anything
    ConnectionSlot* Handed = nullptr; // the next slot to serve, until the thread takes it
    std::uint64_t Run = 0;            // the run the thread serves
    win::HANDLE Handle = nullptr;     // the thread's own handle, once its maker has it
    bool Recorded = false;            // the maker is done with the record
    bool Ended = false;               // the stop's word: end instead of serving again
    Worker* NextFree = nullptr;       // on the free list
};

std::mutex ParkLock;
Worker* FreeWorkers = nullptr;            // records whose threads have ended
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
    bool successor = false;
    {
        std::lock_guard<std::mutex> lock(ParkLock);
        successor = self.Successor;
        if (!successor)
            slot = std::exchange(self.Handed, nullptr); // its maker's slot
    }
    if (successor) {
        win::FaultInjected(win::Fault::ParkedThreadStart);
        std::unique_lock<std::mutex> lock(ParkLock);
        slot = AwaitSlot(lock, self);
    }
    while (slot != nullptr) {
        PrepareSuccessor(self.Run);
        ConnectionHandler(slot);
        slot = ParkAgain(self);
    }
    win::HANDLE own = nullptr;
    {
        std::lock_guard<std::mutex> lock(ParkLock);
        // Recorded: ParkAgain waited for it, and the word to end comes only to a recorded thread.
        QOR_ASSERT(self.Recorded);
        own = self.Handle;
        self.NextFree = std::exchange(FreeWorkers, &self);
    }
    win::CloseHandle(own);
    return 0;
}

// Makes a thread for a slot, or (none) a successor that parks, and returns a handle of it for
// the slot (none for a successor, or when no thread could be made). A successor whose run has
// ended meanwhile, or that finds enough parked already, is told to end instead.
win::HANDLE MakeThread(ConnectionSlot* slot, std::uint64_t run) {
    Worker* worker = nullptr;
    {
        std::lock_guard<std::mutex> lock(ParkLock);
        worker = FreeWorkers != nullptr ? FreeWorkers : new Worker;
        FreeWorkers = worker->NextFree;
        worker->Successor = slot == nullptr;
        worker->Handed = slot;
        worker->Run = run;
        worker->Handle = nullptr;
        worker->Recorded = false;
        worker->Ended = false;
    }
    const win::HANDLE thread = win::CreateThread(nullptr, 0, ServeConnections, worker, 0, nullptr);
    win::HANDLE forSlot = nullptr;
    {
        std::lock_guard<std::mutex> lock(ParkLock);
        if (slot == nullptr) {
            Making = false;
            MakingDone.notify_all();
        }
        if (thread == nullptr) {
            worker->NextFree = std::exchange(FreeWorkers, worker);
            return nullptr;
        }
        worker->Handle = thread;
        worker->Recorded = true;
        if (slot != nullptr)
            forSlot = win::DuplicateHandle(thread);
        else if (Live(run) && ParkedCount < ParkedThreadLimit)
            ParkedWorkers[ParkedCount++] = worker;
        else
            worker->Ended = true;
    }
    worker->Wake.notify_one();
    return forSlot;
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
    Worker* handedTo = nullptr;
    win::HANDLE handle = nullptr;
    {
        std::lock_guard<std::mutex> lock(ParkLock);
        if (ParkedCount > 0) {
            handedTo = ParkedWorkers[--ParkedCount];
            QOR_ASSERT(handedTo->Handed == nullptr && !handedTo->Ended && handedTo->Run == Run);
            handedTo->Handed = slot;
            handle = win::DuplicateHandle(handedTo->Handle);
        }
        run = Run;
    }
    if (handedTo == nullptr)
        return MakeThread(slot, run);
    handedTo->Wake.notify_one();
    return handle;
}

void EndParkedThreads() {
    Worker* told[ParkedThreadLimit];
    win::HANDLE parked[ParkedThreadLimit];
    int count = 0;
    {
        std::unique_lock<std::mutex> lock(ParkLock);
        EndedRun = Run; // no thread of the run parks from now on
        // A successor being made parks once made: its making is waited for.
        MakingDone.wait_for(lock, ParkedThreadsEndTime, [] { return !Making; });
        for (; ParkedCount > 0; ++count) {
            told[count] = ParkedWorkers[--ParkedCount];
            told[count]->Ended = true;
            parked[count] = win::DuplicateHandle(told[count]->Handle);
        }
    }
    for (int i = 0; i < count; ++i)
        told[i]->Wake.notify_one();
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
