// The threads that serve connections; see ConnectionThreads.h.
//
// Locking rule: ParkLock guards every thread's record (Worker), the free list, the parked
// threads, Generation, StoppedGeneration, IntakeListener and IntakeOpen. A thread looks at its own
// record under it, and lets it go while it sleeps on its record's Wake; the stop waits on
// IntakeClosed under it. Nobody holds ParkLock while making a thread or waiting for one to end.
// The intake itself (Intake.cpp) is the holder's alone: it passes from thread to thread under
// ParkLock.
#include "http/ConnectionThreads.h"

#include "ServerState.h"

#include "http/ConnectionHandler.h"
#include "http/ConnectionTable.h"
#include "http/Intake.h"
#include "http/Observers.h"
#include "http/TimeLimits.h"
#include "platform/Diagnostics.h"
#include "platform/Faults.h"
#include "platform/Threads.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

namespace {

// Every thread has a record of its own, taken by its maker and given back by the thread at its
// end. The intake is handed to one parked thread: the thread that holds it puts the word into
// that thread's record and wakes it alone; the latest parked is handed it first, as its stack and
// caches are the warmest. The stop addresses each thread parked at the time the same way, setting
// the stop flag in its record. Every start of the server counts one generation more, and a thread
// belongs to the generation it was made in: once that generation has been stopped it never parks
// again. A parked thread that is slow to run (a loaded machine, a debugger) may outlive the
// stop's bounded wait: it still finds the flag in its record and ends.
//
// Records are never freed: one whose thread has ended waits on a free list for a later thread.
// So whoever changes what a thread waits for sets its Wake after letting ParkLock go: a Set that
// comes late still reaches a record, and at worst wakes a later thread, which looks and waits on.
struct Worker {
    platform::Event Wake;              // set when what follows may have changed for the thread
    bool Intake = false;               // handed the intake, until the thread takes it
    bool Stop = false;                 // the stop flag: end instead of waiting again
    std::uint64_t Generation = 0;      // the start of the server the thread serves
    platform::HANDLE Handle = nullptr; // the thread's own handle, once its maker has it (the
                                       // maker is then done with the record)
    Worker* NextFree = nullptr;        // on the free list
};

std::mutex ParkLock;
Worker* FreeWorkers = nullptr;            // records whose threads have ended
Worker* ParkedWorkers[ParkedThreadLimit]; // the parked threads, the latest parked last
int ParkedCount = 0;
std::uint64_t Generation = 0;                              // one more at every start
std::uint64_t StoppedGeneration = 0;                       // the latest generation that was stopped
platform::SOCKET IntakeListener = platform::InvalidSocket; // the listener of the intake
bool IntakeOpen = false;              // the intake's listener is not closed yet
std::condition_variable IntakeClosed; // notified when it is

std::atomic<int> HandedOver{0};      // see TakeIntakeCounts
std::atomic<int> ServedElsewhere{0}; // see TakeIntakeCounts

constexpr std::chrono::milliseconds EndWait{StopWaitMilliseconds};

// Under ParkLock: whether threads of the generation may still park and take the intake.
bool StillServing(std::uint64_t generation) {
    return generation == Generation && StoppedGeneration != Generation;
}

// Under ParkLock (let go while it sleeps): waits until what the thread waits for holds.
template <class Holds>
void WaitUntil(std::unique_lock<std::mutex>& lock, Worker& self, Holds holds) {
    while (!holds()) {
        lock.unlock();
        self.Wake.Wait();
        lock.lock();
    }
}

platform::DWORD ServeConnections(void* argument);

// Makes a thread of the generation that takes the intake as it starts; none when no thread
// could be made (the record is given back then).
Worker* MakeThread(std::uint64_t generation) {
    Worker* worker = nullptr;
    {
        std::lock_guard<std::mutex> lock(ParkLock);
        worker = FreeWorkers != nullptr ? FreeWorkers : new Worker;
        FreeWorkers = worker->NextFree;
        worker->Intake = true;
        worker->Stop = false;
        worker->Generation = generation;
        worker->Handle = nullptr;
    }
    const platform::HANDLE thread =
        platform::CreateThread(nullptr, 0, ServeConnections, worker, 0, nullptr);
    {
        std::lock_guard<std::mutex> lock(ParkLock);
        if (thread == nullptr) {
            worker->NextFree = std::exchange(FreeWorkers, worker);
            return nullptr;
        }
        worker->Handle = thread;
    }
    worker->Wake.Set();
    return worker;
}

// For the intake's thread with a connection in hand: hands the intake to the latest parked
// thread, or to a new one. False where there is none to take it, or the server is stopping:
// the thread keeps the intake then.
bool HandOffIntake(std::uint64_t generation) {
    Worker* to = nullptr;
    {
        std::lock_guard<std::mutex> lock(ParkLock);
        if (!StillServing(generation))
            return false;
        if (ParkedCount > 0) {
            to = ParkedWorkers[--ParkedCount];
            QOR_ASSERT(!to->Intake && !to->Stop && to->Generation == generation);
            to->Intake = true;
        }
    }
    if (to == nullptr && MakeThread(generation) == nullptr)
        return false;
    if (to != nullptr)
        to->Wake.Set();
    HandedOver.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// After a connection: parks the thread until it is handed the intake (true), or, false, until it
// is told to stop, or has waited IdleThreadMilliseconds beyond the threads kept. A thread of a
// generation that has been stopped, or that finds the parked threads complete, ends at once.
bool Park(Worker& self) {
    std::unique_lock<std::mutex> lock(ParkLock);
    if (!StillServing(self.Generation) || ParkedCount == ParkedThreadLimit)
        return false;
    ParkedWorkers[ParkedCount++] = &self;
    for (;;) {
        if (std::exchange(self.Intake, false))
            return true; // taken out of the parked by the one who handed it over
        if (self.Stop)
            return false;
        const bool bounded = ParkedCount > IdleThreadsKept;
        lock.unlock();
        bool woken = true;
        if (bounded)
            woken = self.Wake.Wait(CurrentTimeLimits().IdleThreadMilliseconds);
        else
            self.Wake.Wait();
        platform::FaultInjected(platform::Fault::ParkedThreadWakes);
        lock.lock();
        if (!woken && !self.Intake && !self.Stop && ParkedCount > IdleThreadsKept) {
            Worker** const end = ParkedWorkers + ParkedCount;
            Worker** const at = std::find(ParkedWorkers, end, &self);
            QOR_ASSERT(at != end);
            std::move(at + 1, end, at);
            --ParkedCount;
            return false; // idle long enough: the threads follow the load
        }
    }
}

// For the intake's thread once the server stops: the listener is closed, and the stop told.
void CloseIntake(platform::SOCKET listener) {
    CloseListener(listener);
    {
        std::lock_guard<std::mutex> lock(ParkLock);
        IntakeOpen = false;
    }
    IntakeClosed.notify_all();
}

platform::DWORD ServeConnections(void* argument) {
    Worker& self = *static_cast<Worker*>(argument);
    platform::SOCKET listener = platform::InvalidSocket;
    {
        std::unique_lock<std::mutex> lock(ParkLock);
        // Its maker is about to record its handle.
        WaitUntil(lock, self, [&] { return self.Handle != nullptr; });
        self.Intake = false; // every thread is made to take the intake
        listener = IntakeListener;
    }
    for (;;) {
        ConnectionSlot* slot = NextConnection(listener, self.Handle);
        if (slot == nullptr) {
            CloseIntake(listener);
            break;
        }
        if (!HandOffIntake(self.Generation)) {
            // Nobody to take the intake: it stays with this thread, and the connection it has
            // in hand is closed unanswered (or the server is stopping, and it ends anyway).
            CloseUnanswered(slot);
            continue;
        }
        if (slot->TakenBy != std::this_thread::get_id())
            ServedElsewhere.fetch_add(1, std::memory_order_relaxed);
        ConnectionHandler(slot);
        if (!Park(self))
            break;
    }
    platform::HANDLE own = nullptr;
    {
        std::lock_guard<std::mutex> lock(ParkLock);
        own = self.Handle;
        self.NextFree = std::exchange(FreeWorkers, &self);
    }
    platform::CloseHandle(own);
    return 0;
}

} // namespace

platform::HANDLE StartIntakeThread() {
    std::uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(ParkLock);
        generation = ++Generation;
        IntakeListener = ServerState.ListenSocket;
        IntakeOpen = true;
    }
    Worker* first = MakeThread(generation);
    if (first == nullptr) {
        std::lock_guard<std::mutex> lock(ParkLock);
        IntakeOpen = false;
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(ParkLock);
    return platform::DuplicateHandle(first->Handle);
}

void EndIntakeAndParkedThreads() {
    Worker* told[ParkedThreadLimit];
    platform::HANDLE parked[ParkedThreadLimit];
    int count = 0;
    bool intakeClosed = false;
    {
        std::lock_guard<std::mutex> lock(ParkLock);
        StoppedGeneration = Generation; // no thread of the generation parks from now on
        for (; ParkedCount > 0; ++count) {
            told[count] = ParkedWorkers[--ParkedCount];
            told[count]->Stop = true;
            parked[count] = platform::DuplicateHandle(told[count]->Handle);
        }
    }
    for (int i = 0; i < count; ++i)
        told[i]->Wake.Set();
    const auto deadline = std::chrono::steady_clock::now() + EndWait;
    bool allEnded = true;
    for (int i = 0; i < count; ++i) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const auto wait = static_cast<platform::DWORD>(std::max<long long>(left.count(), 0));
        if (platform::WaitForSingleObject(parked[i], wait) != platform::WaitResult::Ended)
            allEnded = false;
        platform::CloseHandle(parked[i]);
    }
    {
        std::unique_lock<std::mutex> lock(ParkLock);
        intakeClosed = IntakeClosed.wait_until(lock, deadline, [] { return !IntakeOpen; });
    }
    if (!allEnded)
        platform::ReportProblem("the parked connection thread did not end after the stop");
    if (!intakeClosed)
        platform::ReportProblem("the listener was not closed after the stop");
}

IntakeCounts TakeIntakeCounts() {
    return {HandedOver.exchange(0), ServedElsewhere.exchange(0)};
}

SpareThreads SpareConnectionThreads() {
    std::lock_guard<std::mutex> lock(ParkLock);
    return {ParkedCount, platform::RunningThreadCount()};
}
