// Connection threads that serve connection after connection, and the parked ones; see
// ConnectionThreads.h.
//
// Every thread has a record of its own (Worker), taken by its maker and given back by the
// thread at its end. A hand-over is addressed to one parked thread: the accept loop puts the
// slot into that thread's record and wakes it alone. The stop addresses each thread parked at
// the time the same way, setting the stop flag in its record. Every start of the server
// counts one generation more, and a thread belongs to the generation it was made in: once
// that generation has been stopped it never parks again, and never takes a slot of a later
// start. A parked thread that is slow to run (a loaded machine, a debugger) may outlive the
// stop's bounded wait: it still finds the flag in its record and ends.
//
// Records are never freed: one whose thread has ended waits on a free list for a later thread.
// So whoever changes what a thread waits for sets its Wake after letting ParkLock go (a thread
// woken while the lock is still held would only block on the lock again): a Set that comes
// late still reaches a record, and at worst wakes a later thread, which looks and waits on.
//
// Locking rule: ParkLock guards every record's fields, the free list, the parked list, Making,
// Generation and StoppedGeneration. A thread looks at its own record under it, and lets it go
// while it sleeps on its record's Wake; the stop waits on MakingDone under it. Nobody holds
// ParkLock while making a thread or waiting for one to end.
#include "http/ConnectionThreads.h"

#include "Observers.h"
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
    platform::Event Wake;              // set when what follows may have changed for the thread
    bool Successor = false;            // made to park before it serves anything
    ConnectionSlot* Handed = nullptr;  // the next slot to serve, until the thread takes it
    std::uint64_t Generation = 0;      // the start of the server the thread serves
    platform::HANDLE Handle = nullptr; // the thread's own handle, once its maker has it
    bool Recorded = false;             // the maker is done with the record
    bool Stop = false;                 // the stop flag: end instead of serving again
    Worker* NextFree = nullptr;        // on the free list
};

std::mutex ParkLock;
Worker* FreeWorkers = nullptr;            // records whose threads have ended
std::condition_variable MakingDone;       // the stop waits on it for a successor's making
Worker* ParkedWorkers[ParkedThreadLimit]; // the parked threads, the latest parked last
int ParkedCount = 0;
bool Making = false;                 // a successor is being made
std::uint64_t Generation = 0;        // one more at every start
std::uint64_t StoppedGeneration = 0; // the latest generation whose parked threads were stopped

// How long the stop waits for the parked threads to end; they end at once, and the bound keeps
// a fault from freezing the window.
constexpr std::chrono::milliseconds ParkedThreadsEndTime{5000};

// Under ParkLock: whether threads of the generation may still park and be handed slots.
bool Current(std::uint64_t generation) {
    return generation == Generation && StoppedGeneration != Generation;
}

// Under ParkLock (let go while it sleeps): waits until what the thread waits for holds. Its
// Wake may have been set for an earlier change, or for its record's earlier thread: it only
// makes the thread look again.
template <class Holds>
void WaitUntil(std::unique_lock<std::mutex>& lock, Worker& self, Holds holds) {
    while (!holds()) {
        lock.unlock();
        self.Wake.Wait();
        lock.lock();
    }
}

// Under ParkLock, for a parked thread: waits for a slot handed to it, or its stop flag (none).
ConnectionSlot* AwaitSlot(std::unique_lock<std::mutex>& lock, Worker& self) {
    WaitUntil(lock, self, [&] { return self.Handed != nullptr || self.Stop; });
    return std::exchange(self.Handed, nullptr);
}

// After a connection: parks the thread for the next one while its generation is current and the
// parked are not enough yet, or tells it to end (none).
ConnectionSlot* ParkAgain(Worker& self) {
    std::unique_lock<std::mutex> lock(ParkLock);
    WaitUntil(lock, self, [&] { return self.Recorded; }); // its maker is about to record it
    if (!Current(self.Generation) || ParkedCount == ParkedThreadLimit)
        return nullptr;
    ParkedWorkers[ParkedCount++] = &self;
    return AwaitSlot(lock, self);
}

void PrepareSuccessor(std::uint64_t run);

platform::DWORD ServeConnections(void* argument) {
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
        platform::FaultInjected(platform::Fault::ParkedThreadStart);
        std::unique_lock<std::mutex> lock(ParkLock);
        slot = AwaitSlot(lock, self);
    }
    while (slot != nullptr) {
        PrepareSuccessor(self.Generation);
        platform::CollectSends(slot->ClientSocket, slot->Sends);
        ConnectionHandler(slot);
        slot = ParkAgain(self);
    }
    platform::HANDLE own = nullptr;
    {
        std::lock_guard<std::mutex> lock(ParkLock);
        // Recorded: ParkAgain waited for it, and a stop flag is set only in a recorded thread's.
        QOR_ASSERT(self.Recorded);
        own = self.Handle;
        self.NextFree = std::exchange(FreeWorkers, &self);
    }
    platform::CloseHandle(own);
    return 0;
}

// Makes a thread for a slot, or (none) a successor that parks, and returns a handle of it for
// the slot (none for a successor, or when no thread could be made). A successor whose
// generation has been stopped meanwhile, or that finds enough parked already, is stopped.
platform::HANDLE MakeThread(ConnectionSlot* slot, std::uint64_t generation) {
    Worker* worker = nullptr;
    {
        std::lock_guard<std::mutex> lock(ParkLock);
        worker = FreeWorkers != nullptr ? FreeWorkers : new Worker;
        FreeWorkers = worker->NextFree;
        worker->Successor = slot == nullptr;
        worker->Handed = slot;
        worker->Generation = generation;
        worker->Handle = nullptr;
        worker->Recorded = false;
        worker->Stop = false;
    }
    const platform::HANDLE thread =
        platform::CreateThread(nullptr, 0, ServeConnections, worker, 0, nullptr);
    platform::HANDLE forSlot = nullptr;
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
            forSlot = platform::DuplicateHandle(thread);
        else if (Current(generation) && ParkedCount < ParkedThreadLimit)
            ParkedWorkers[ParkedCount++] = worker;
        else
            worker->Stop = true;
    }
    worker->Wake.Set();
    return forSlot;
}

// Makes a successor for the generation, unless a thread is parked or on its way, or the
// generation has been stopped.
void PrepareSuccessor(std::uint64_t generation) {
    {
        std::lock_guard<std::mutex> lock(ParkLock);
        if (ParkedCount > 0 || Making || !Current(generation))
            return;
        Making = true;
    }
    MakeThread(nullptr, generation);
}

} // namespace

void PrepareFirstConnectionThread() {
    std::uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(ParkLock);
        generation = ++Generation;
    }
    PrepareSuccessor(generation);
}

platform::HANDLE StartConnectionThread(ConnectionSlot* slot) {
    std::uint64_t generation = 0;
    Worker* handedTo = nullptr;
    platform::HANDLE handle = nullptr;
    {
        std::lock_guard<std::mutex> lock(ParkLock);
        if (ParkedCount > 0) {
            handedTo = ParkedWorkers[--ParkedCount];
            QOR_ASSERT(handedTo->Handed == nullptr && !handedTo->Stop &&
                       handedTo->Generation == Generation);
            handedTo->Handed = slot;
            handle = platform::DuplicateHandle(handedTo->Handle);
        }
        generation = Generation;
    }
    if (handedTo == nullptr)
        return MakeThread(slot, generation);
    handedTo->Wake.Set();
    return handle;
}

void EndParkedThreads() {
    Worker* told[ParkedThreadLimit];
    platform::HANDLE parked[ParkedThreadLimit];
    int count = 0;
    {
        std::unique_lock<std::mutex> lock(ParkLock);
        StoppedGeneration = Generation; // no thread of the generation parks from now on
        // A successor being made parks once made: its making is waited for.
        MakingDone.wait_for(lock, ParkedThreadsEndTime, [] { return !Making; });
        for (; ParkedCount > 0; ++count) {
            told[count] = ParkedWorkers[--ParkedCount];
            told[count]->Stop = true;
            parked[count] = platform::DuplicateHandle(told[count]->Handle);
        }
    }
    for (int i = 0; i < count; ++i)
        told[i]->Wake.Set();
    const auto deadline = std::chrono::steady_clock::now() + ParkedThreadsEndTime;
    bool allEnded = true;
    for (int i = 0; i < count; ++i) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const auto wait = static_cast<platform::DWORD>(std::max<long long>(left.count(), 0));
        if (platform::WaitForSingleObject(parked[i], wait) != platform::WaitResult::Ended)
            allEnded = false;
        platform::CloseHandle(parked[i]);
    }
    if (!allEnded)
        platform::ReportProblem("the parked connection thread did not end after the stop");
}

SpareThreads SpareConnectionThreads() {
    std::lock_guard<std::mutex> lock(ParkLock);
    return {ParkedCount, Making ? 1 : 0, platform::RunningThreadCount()};
}
