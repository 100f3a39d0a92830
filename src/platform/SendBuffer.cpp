// A connection's send buffer; see SendBuffer.h, whose locking rule holds here.
#include "platform/SendBuffer.h"

#include "platform/Winsock.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace win {

namespace {

// What a connection collects before the system gets it. 64 KiB: as much as a loopback or local
// network connection takes in one write without waiting, 16 writes for a file of 1 MiB, and 6.4
// MiB for the 100 connections of a full table.
constexpr int SendBufferSize = 64 * 1024;

// The longest a hand-over waits for room before it looks whether anything has moved.
constexpr DWORD WaitSlice = 1000;

std::atomic<int> BuffersInUse{0}; // buffers allocated and not yet freed

std::int64_t NowMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

void SendBuffer::Start(bool collects) {
    Collects = collects;
    Count = 0;
    TimeLimit = 0;
    Failed = false;
    WaitingSince.store(0, std::memory_order_relaxed);
    Sender.store(std::thread::id{}, std::memory_order_relaxed);
}

void SendBuffer::SetTimeLimit(DWORD milliseconds) {
    TimeLimit = milliseconds;
}

int SendBuffer::Send(native::Socket socket, const char* bytes, int length) {
    if (Failed)
        return -1;
    if (!Collects)
        return HandOver(socket, bytes, length) ? length : -1;
    Sender.store(std::this_thread::get_id(), std::memory_order_relaxed);
    // The room left is compared with the length: adding the two could overflow.
    if (length > SendBufferSize - Count) {
        if (!Flush(socket))
            return -1;
        if (length >= SendBufferSize) // as large as a whole buffer: straight to the system
            return HandOver(socket, bytes, length) ? length : -1;
    }
    if (Bytes == nullptr) {
        Bytes = new char[SendBufferSize];
        BuffersInUse.fetch_add(1, std::memory_order_relaxed);
    }
    std::memcpy(Bytes + Count, bytes, static_cast<std::size_t>(length));
    Count += length;
    return length;
}

bool SendBuffer::Flush(native::Socket socket) {
    if (Failed) {
        Count = 0;
        return false;
    }
    const int bytes = Count;
    if (bytes == 0)
        return true;
    Count = 0;
    return HandOver(socket, Bytes, bytes);
}

bool SendBuffer::HandOver(native::Socket socket, const char* bytes, int length) {
    // At least two looks within the time limit, so that a wait shows before it fails.
    const DWORD slice = TimeLimit == 0 ? WaitSlice : std::clamp<DWORD>(TimeLimit / 2, 1, WaitSlice);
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
        if (TimeLimit != 0 && now - lastMoved >= TimeLimit)
            break; // the client takes nothing: it is treated as gone
        WaitingSince.store(lastMoved, std::memory_order_relaxed);
    }
    if (lastMoved != 0)
        WaitingSince.store(0, std::memory_order_relaxed);
    Failed = !handedOver;
    return handedOver;
}

DWORD SendBuffer::StalledFor() const {
    const std::int64_t since = WaitingSince.load(std::memory_order_relaxed);
    if (since == 0)
        return 0;
    return static_cast<DWORD>(std::max<std::int64_t>(NowMilliseconds() - since, 1));
}

bool SendBuffer::IsSendersOwn() const {
    return Sender.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

void SendBuffer::Free() {
    if (Bytes != nullptr) {
        delete[] Bytes;
        Bytes = nullptr;
        BuffersInUse.fetch_sub(1, std::memory_order_relaxed);
    }
    Count = 0;
}

int SendBuffersInUse() {
    return BuffersInUse.load(std::memory_order_relaxed);
}

} // namespace win
