// Win32 threads over the platform's own (Native.h): the handle, the wait for the end and the
// count of running threads are shared logic; a platform only starts a thread nobody joins.
//
// A thread handle points at a record of a fixed pool; the record is shared by the thread
// itself and by its handles, and returns to the pool once all have let go (the thread when its
// routine has returned, each handle at CloseHandle).
// Locking rule: a record's Done flag is guarded by its Lock; reference counts are atomic; the
// pool's free list is guarded by PoolLock.
#include "platform/Threads.h"

#include "platform/Faults.h"
#include "platform/Native.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform {

namespace {

// Enough for the connection threads (one for each place and one for the intake, each of whose
// handles may still be held), and the threads of tests.
constexpr int ThreadPoolSize = 1024;

struct ThreadRecord {
    std::mutex Lock;
    std::condition_variable Ended;
    bool Done = false;        // guarded by Lock
    std::atomic<int> Refs{0}; // the thread and each handle
    LPTHREAD_START_ROUTINE Routine = nullptr;
    void* Parameter = nullptr;
};

// Never destroyed: a thread nobody joins may still be leaving its record while the process
// ends.
ThreadRecord* const Pool = new ThreadRecord[ThreadPoolSize];
std::mutex PoolLock;
ThreadRecord* FreeRecords[ThreadPoolSize]; // guarded by PoolLock
int FreeCount = -1;                        // -1 until first filled

std::atomic<int> Running{0};

ThreadRecord* TakeRecord() {
    std::lock_guard<std::mutex> guard(PoolLock);
    if (FreeCount < 0) {
        for (int i = 0; i < ThreadPoolSize; ++i)
            FreeRecords[i] = &Pool[ThreadPoolSize - 1 - i];
        FreeCount = ThreadPoolSize;
    }
    return FreeCount > 0 ? FreeRecords[--FreeCount] : nullptr;
}

void Unref(ThreadRecord* record) {
    if (record->Refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::lock_guard<std::mutex> guard(PoolLock);
        FreeRecords[FreeCount++] = record;
    }
}

} // namespace

void native::RunThread(void* argument) {
    auto* record = static_cast<ThreadRecord*>(argument);
    record->Routine(record->Parameter);
    Running.fetch_sub(1, std::memory_order_acq_rel);
    {
        std::lock_guard<std::mutex> guard(record->Lock);
        record->Done = true;
        record->Ended.notify_all();
    }
    Unref(record);
}

HANDLE CreateThread(void*, std::size_t stackSize, LPTHREAD_START_ROUTINE startAddress,
                    void* parameter, DWORD, DWORD* threadId) {
    if (FaultInjected(Fault::ThreadCreate))
        return nullptr;
    ThreadRecord* record = TakeRecord();
    if (record == nullptr)
        return nullptr;
    {
        std::lock_guard<std::mutex> guard(record->Lock);
        record->Done = false;
    }
    record->Routine = startAddress;
    record->Parameter = parameter;
    record->Refs.store(2, std::memory_order_release);

    Running.fetch_add(1, std::memory_order_acq_rel);
    if (!native::StartThread(record, stackSize)) {
        Running.fetch_sub(1, std::memory_order_acq_rel);
        record->Refs.store(1, std::memory_order_release);
        Unref(record);
        return nullptr;
    }
    if (threadId != nullptr)
        *threadId = static_cast<DWORD>(record - Pool) + 1;
    return record;
}

bool CloseHandle(HANDLE handle) {
    if (handle == nullptr)
        return false;
    Unref(static_cast<ThreadRecord*>(handle));
    return true;
}

HANDLE DuplicateHandle(HANDLE handle) {
    if (handle == nullptr)
        return nullptr;
    // The caller's own handle keeps the record alive meanwhile.
    static_cast<ThreadRecord*>(handle)->Refs.fetch_add(1, std::memory_order_relaxed);
    return handle;
}

WaitResult WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    if (handle == nullptr)
        return WaitResult::Failed;
    auto* record = static_cast<ThreadRecord*>(handle);
    std::unique_lock<std::mutex> lock(record->Lock);
    return record->Ended.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                  [&] { return record->Done; })
               ? WaitResult::Ended
               : WaitResult::TimedOut;
}

int RunningThreadCount() {
    return Running.load(std::memory_order_acquire);
}

} // namespace platform
