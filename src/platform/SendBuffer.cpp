// A connection's send buffer; see SendBuffer.h, whose locking rule holds here.
#include "platform/SendBuffer.h"

#include "platform/Winsock.h"

#include <cstring>

namespace win {

namespace {

// What a connection collects before the system gets it. 64 KiB: as much as a loopback or local
// network connection takes in one write without waiting, 16 writes for a file of 1 MiB, and 6.4
// MiB for the 100 connections of a full table.
constexpr int SendBufferSize = 64 * 1024;

std::atomic<int> BuffersInUse{0}; // buffers allocated and not yet freed

} // namespace

void SendBuffer::Start(bool collects) {
    Collects = collects;
    Count = 0;
    Sender.store(std::thread::id{}, std::memory_order_relaxed);
}

int SendBuffer::Send(native::Socket socket, const char* bytes, int length) {
    if (!Collects)
        return native::Send(socket, bytes, length);
    Sender.store(std::this_thread::get_id(), std::memory_order_relaxed);
    // The room left is compared with the length: adding the two could overflow.
    if (length > SendBufferSize - Count) {
        if (!Flush(socket))
            return -1;
        if (length >= SendBufferSize) // as large as a whole buffer: straight to the system
            return native::Send(socket, bytes, length);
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
    const int bytes = Count;
    if (bytes == 0)
        return true;
    Count = 0;
    return native::Send(socket, Bytes, bytes) == bytes;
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
