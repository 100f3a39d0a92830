// A connection's send buffer; see SendBuffer.h, whose locking rule holds here.
#include "platform/SendBuffer.h"

#include "Observers.h"
#include "platform/Native.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

namespace platform {

namespace {

// What a connection collects before the system gets it. 64 KiB: as much as a loopback or local
// network connection takes in one write without waiting, 16 writes for a file of 1 MiB, and 6.4
// MiB for the 100 connections of a full table.
constexpr int SendBufferSize = 64 * 1024;

// The longest a hand-over waits for room before it looks whether anything has moved.
constexpr DWORD WaitSlice = 1000;

std::atomic<int> BuffersInUse{0}; // buffers allocated and not yet freed

// The buffer the calling thread collects its sends in; none while it collects for no socket.
thread_local SendBuffer* Collecting = nullptr;

std::int64_t NowMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

bool HandOver(SOCKET socket, const char* bytes, int length, DWORD timeLimit,
              std::atomic<std::int64_t>* waitingSince) {
    // At least two looks within the time limit, so that a wait shows before it fails.
    const DWORD slice = timeLimit == 0 ? WaitSlice : std::clamp<DWORD>(timeLimit / 2, 1, WaitSlice);
    std::int64_t lastMoved = 0; // read from the clock only once a hand-over has to wait
    bool handedOver = false;
    for (int sent = 0;;) {
        const int moved = native::Send(socket, bytes + sent, length - sent, slice);
        if (moved < 0)
            break;
        sent += moved;
        if (sent == length) {
            handedOver = true;
            break;
        }
        // The slice ran out: with bytes moved during it, the connection is alive now; with
        // none, nothing has moved since the slice began at the latest.
        const std::int64_t now = NowMilliseconds();
        if (moved > 0)
            lastMoved = now;
        else if (lastMoved == 0)
            lastMoved = now - slice;
        if (timeLimit != 0 && now - lastMoved >= timeLimit)
            break; // the peer takes nothing: it is treated as gone
        if (waitingSince != nullptr)
            waitingSince->store(lastMoved, std::memory_order_relaxed);
    }
    if (lastMoved != 0 && waitingSince != nullptr)
        waitingSince->store(0, std::memory_order_relaxed);
    return handedOver;
}

SendBuffer::~SendBuffer() {
    Stop();
    if (Collecting == this)
        Collecting = nullptr;
}

SendBuffer* SendBuffer::CollectingFor(SOCKET s) {
    return Collecting != nullptr && Collecting->For == s ? Collecting : nullptr;
}

void SendBuffer::CollectHere(SendBuffer* buffer) {
    Collecting = buffer;
}

void SendBuffer::Start(SOCKET socket) {
    Stop();
    For = socket;
    TimeLimit = 0;
    Failed = false;
}

void SendBuffer::SetTimeLimit(DWORD milliseconds) {
    TimeLimit = milliseconds;
}

DWORD SendBuffer::StalledFor() const {
    const std::int64_t since = WaitingSince.load(std::memory_order_relaxed);
    if (since == 0)
        return 0;
    return static_cast<DWORD>(std::max<std::int64_t>(NowMilliseconds() - since, 1));
}

int SendBuffer::Send(const char* bytes, int length) {
    if (Failed)
        return -1;
    // The room left is compared with the length: adding the two could overflow.
    if (length > SendBufferSize - Count) {
        if (!Flush())
            return -1;
        if (length >= SendBufferSize) { // as large as a whole buffer: straight to the system
            Failed = !HandOver(For, bytes, length, TimeLimit, &WaitingSince);
            return Failed ? -1 : length;
        }
    }
    if (Bytes == nullptr) {
        Bytes = new char[SendBufferSize];
        BuffersInUse.fetch_add(1, std::memory_order_relaxed);
    }
    std::memcpy(Bytes + Count, bytes, static_cast<std::size_t>(length));
    Count += length;
    return length;
}

bool SendBuffer::Flush() {
    const int bytes = std::exchange(Count, 0);
    if (Failed || bytes == 0)
        return !Failed;
    Failed = !HandOver(For, Bytes, bytes, TimeLimit, &WaitingSince);
    return !Failed;
}

void SendBuffer::Stop() {
    if (Bytes != nullptr) {
        delete[] Bytes;
        Bytes = nullptr;
        BuffersInUse.fetch_sub(1, std::memory_order_relaxed);
    }
    Count = 0;
    For = InvalidSocket;
}

} // namespace platform

int SendBuffersInUse() {
    return platform::BuffersInUse.load(std::memory_order_relaxed);
}
