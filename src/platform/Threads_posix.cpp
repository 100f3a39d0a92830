// Win32 thread stand-in on POSIX threads.
//
// A thread handle points at a record of a fixed pool; the record is shared by the thread
// itself and by the handle, and returns to the pool once both have let go (the thread when its
// routine has returned, the handle at CloseHandle). Threads are detached: nothing joins them,
// and WaitForSingleObject waits for the routine's end through the record.
// Locking rule: a record's Done flag is guarded by its Lock; reference counts are atomic; the
// pool's free list is guarded by PoolLock.
#include "platform/Threads.h"

#include "platform/Faults.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <pthread.h>

namespace win {

namespace {

// Enough for the accept thread, 100 connection threads whose handles are still held, and the
// threads of tests.
constexpr int ThreadPoolSize = 1024;

// The default stack. Sanitizer builds need more room for their shadow frames.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t DefaultStackSize = 1024 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::size_t DefaultStackSize = 1024 * 1024;
#else
constexpr std::size_t DefaultStackSize = 256 * 1024;
#endif
#else
constexpr std::size_t DefaultStackSize = 256 * 1024;
#endif

struct ThreadRecord {
    std::mutex Lock;
    std::condition_variable Ended;
    bool Done = false;        // guarded by Lock
    std::atomic<int> Refs{0}; // the thread and the handle
    LPTHREAD_START_ROUTINE Routine = nullptr;
    void* Parameter = nullptr;
};

// Never destroyed: a detached thread may still be leaving its record while the process ends.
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

void* Trampoline(void* arg) {
    auto* record = static_cast<ThreadRecord*>(arg);
    record->Routine(record->Parameter);
    Running.fetch_sub(1, std::memory_order_acq_rel);
    {
        std::lock_guard<std::mutex> guard(record->Lock);
        record->Done = true;
        record->Ended.notify_all();
    }
    Unref(record);
    return nullptr;
}

} // namespace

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

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, stackSize != 0 ? stackSize : DefaultStackSize);
    Running.fetch_add(1, std::memory_order_acq_rel);
    pthread_t id;
    const int failed = pthread_create(&id, &attributes, Trampoline, record);
    pthread_attr_destroy(&attributes);
    if (failed != 0) {
        Running.fetch_sub(1, std::memory_order_acq_rel);
        record->Refs.store(1, std::memory_order_release);
        Unref(record);
        return nullptr;
    }
    if (threadId != nullptr)
        *threadId = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(record) & 0xFFFFFFFF);
    return record;
}

BOOL CloseHandle(HANDLE handle) {
    if (handle == nullptr)
        return FALSE;
    Unref(static_cast<ThreadRecord*>(handle));
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    if (handle == nullptr)
        return WAIT_FAILED;
    auto* record = static_cast<ThreadRecord*>(handle);
    std::unique_lock<std::mutex> lock(record->Lock);
    if (milliseconds == INFINITE) {
        record->Ended.wait(lock, [&] { return record->Done; });
        return WAIT_OBJECT_0;
    }
    return record->Ended.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                  [&] { return record->Done; })
               ? WAIT_OBJECT_0
               : WAIT_TIMEOUT;
}

int RunningThreadCount() {
    return Running.load(std::memory_order_acquire);
}

} // namespace win
