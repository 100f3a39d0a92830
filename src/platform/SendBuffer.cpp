// A connection's send buffer; see SendBuffer.h, whose locking rule holds here.
#include "platform/SendBuffer.h"

#include "platform/Diagnostics.h"
#include "platform/Native.h"
#include "platform/Observers.h"
#include "platform/SystemTime.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace platform {

namespace {

// What a connection collects before the system gets it (a header, an error page, a small
// file's answer whole). 64 KiB: as much as a loopback or local network connection takes in one
// write without waiting, and 6.4 MiB for the 100 connections of a full table.
constexpr int SendBufferSize = 64 * 1024;

// Where the system does not hand a file to a socket itself, a file's body longer than the
// buffer goes through it in blocks of this size: the buffer grows to it for that answer. Each
// write costs the same however large under Wine (a round trip to its server, and a wait for
// room), so the block sets the rate there: 256 KiB moves a 64 MiB file about three times as fast
// as 64 KiB; larger blocks gain little and, past Wine's 508 KiB, each is an allocation of its own
// that slows a 1 MiB file. 25.6 MiB for 100 such downloads at once.
constexpr int FileBlockSize = 256 * 1024;

// The longest a hand-over waits for room before it looks whether anything has moved.
constexpr DWORD WaitSlice = 1000;

std::atomic<int> BuffersInUse{0}; // buffers allocated and not yet freed

// The buffer the calling thread collects its sends in; none while it collects for no socket.
thread_local SendBuffer* Collecting = nullptr;

// The loop of every hand-over: move(rest, slice) hands over up to rest bytes, waiting for room
// for at most a slice, and gives how many it moved (-1: failed; ended: the source has nothing
// more). The wait is cut into slices so that it sees every byte that moves: it fails once
// nothing has moved for timeLimit (0: never), and meanwhile *waitingSince (where given) holds
// when a byte last moved. Returns the bytes moved, all of length unless the source ended
// first; -1 failed.
template <class Move>
std::int64_t HandOverWith(std::int64_t length, DWORD timeLimit,
                          std::atomic<std::int64_t>* waitingSince, Pace* pace, Move move) {
    // At least two looks within the time limit, so that a wait shows before it fails.
    const DWORD slice = timeLimit == 0 ? WaitSlice : std::clamp<DWORD>(timeLimit / 2, 1, WaitSlice);
    std::int64_t lastMoved = 0; // read from the clock only once a hand-over has to wait
    std::int64_t sent = 0;
    for (;;) {
        bool ended = false;
        const int moved = move(length - sent, slice, ended);
        if (moved < 0) {
            sent = -1;
            break;
        }
        sent += moved;
        if (sent == length || ended)
            break;
        // The slice ran out: with bytes moved during it, the connection is alive now; with
        // none, nothing has moved since the slice began at the latest.
        const std::int64_t now = SteadyMilliseconds();
        if (moved > 0)
            lastMoved = now;
        if (pace != nullptr)
            pace->Moved(now, moved);
        else if (lastMoved == 0)
            lastMoved = now - slice;
        if (timeLimit != 0 && now - lastMoved >= timeLimit) {
            sent = -1; // the peer takes nothing: it is treated as gone
            break;
        }
        if (waitingSince != nullptr)
            waitingSince->store(lastMoved, std::memory_order_relaxed);
    }
    if (lastMoved != 0 && waitingSince != nullptr)
        waitingSince->store(0, std::memory_order_relaxed);
    return sent;
}

// The most one call hands over (the system's calls take an int).
constexpr std::int64_t LargestMove = 1 << 30;

} // namespace

bool HandOver(SOCKET socket, const char* bytes, int length, DWORD timeLimit,
              std::atomic<std::int64_t>* waitingSince, Pace* pace) {
    int offset = 0;
    return HandOverWith(length, timeLimit, waitingSince, pace,
                        [&](std::int64_t rest, DWORD slice, bool&) {
                            const int moved =
                                native::Send(socket, bytes + offset, static_cast<int>(rest), slice);
                            offset += std::max(moved, 0);
                            return moved;
                        }) == length;
}

std::int64_t HandOverFile(SOCKET socket, ReadStream& file, DWORD timeLimit,
                          std::atomic<std::int64_t>* waitingSince, Pace* pace) {
    return HandOverWith(file.Unread, timeLimit, waitingSince, pace,
                        [&](std::int64_t rest, DWORD slice, bool& ended) {
                            const int moved = native::SendFile(
                                socket, file.Handle, static_cast<int>(std::min(rest, LargestMove)),
                                slice, ended);
                            file.Unread -= std::max(moved, 0);
                            return moved;
                        });
}

void Pace::Moved(std::int64_t now, std::int64_t bytes) {
    // What moved before the first wait ended is mostly what the system took into its own
    // buffer at once, not what the client has taken: the measure starts after it.
    if (Began.load(std::memory_order_relaxed) == 0) {
        WindowAt.store(now, std::memory_order_relaxed);
        Began.store(now, std::memory_order_relaxed);
        return;
    }
    const std::int64_t at = WindowAt.load(std::memory_order_relaxed);
    if (now - at >= Window) {
        // The window before is the one that ended: empty where more than a window has passed.
        Earlier.store(now - at < 2 * Window ? Current.load(std::memory_order_relaxed) : 0,
                      std::memory_order_relaxed);
        Current.store(0, std::memory_order_relaxed);
        WindowAt.store(now, std::memory_order_relaxed);
    }
    Current.fetch_add(bytes, std::memory_order_relaxed);
}

std::int64_t Pace::BytesPerSecond(std::int64_t now) const {
    const std::int64_t began = Began.load(std::memory_order_relaxed);
    if (began == 0 || now - began < 1000)
        return -1;
    const std::int64_t age = now - WindowAt.load(std::memory_order_relaxed);
    std::int64_t bytes = 0;
    std::int64_t span = 0;
    if (age >= 2 * Window) {
        span = 1; // nothing has moved for two windows
    } else if (age >= Window) {
        bytes = Current.load(std::memory_order_relaxed); // the window before, as it ended
        span = age;
    } else {
        bytes = Earlier.load(std::memory_order_relaxed) + Current.load(std::memory_order_relaxed);
        span = std::min(now - began, age + Window);
    }
    return bytes * 1000 / std::max<std::int64_t>(span, 1);
}

void Pace::Reset() {
    Began.store(0, std::memory_order_relaxed);
    Earlier.store(0, std::memory_order_relaxed);
    Current.store(0, std::memory_order_relaxed);
}

SendBuffer::~SendBuffer() {
    Free();
    if (Collecting == this)
        Collecting = nullptr;
}

SendBuffer* SendBuffer::CollectingFor(SOCKET s) {
    return Collecting != nullptr && Collecting->For == s ? Collecting : nullptr;
}

void SendBuffer::CollectHere(SendBuffer* buffer) {
    Collecting = buffer;
}

void SendBuffer::Begin(SOCKET socket, DWORD timeLimit) {
    Free();
    For = socket;
    TimeLimit = timeLimit;
    Failed = false;
    Moving.Reset();
}

DWORD SendBuffer::StalledFor() const {
    const std::int64_t since = WaitingSince.load(std::memory_order_relaxed);
    if (since == 0)
        return 0;
    return static_cast<DWORD>(std::max<std::int64_t>(SteadyMilliseconds() - since, 1));
}

int SendBuffer::Send(const char* bytes, int length) {
    if (Failed)
        return -1;
    // The room left is compared with the length: adding the two could overflow.
    if (length > Capacity - Count) {
        if (!Flush())
            return -1;
        if (length >= SendBufferSize) { // as large as a whole buffer: straight to the system
            Failed = !HandOver(For, bytes, length, TimeLimit, &WaitingSince, &Moving);
            return Failed ? -1 : length;
        }
    }
    if (Bytes == nullptr)
        Grow(SendBufferSize);
    std::memcpy(Bytes + Count, bytes, static_cast<std::size_t>(length));
    Count += length;
    return length;
}

bool SendBuffer::Flush() {
    const int bytes = std::exchange(Count, 0);
    if (Failed || bytes == 0)
        return !Failed;
    Failed = !HandOver(For, Bytes, bytes, TimeLimit, &WaitingSince, &Moving);
    return !Failed;
}

std::int64_t SendBuffer::SendFile(ReadStream& file) {
    if (Failed)
        return -1;
    if (Bytes == nullptr)
        Grow(SendBufferSize);
    std::int64_t sent = 0;
    for (;;) {
        // What is left of the size found at the opening, the stream's own buffer included.
        const std::int64_t rest = file.Unread + (file.Filled - file.Position);
        if (!native::SendsFilesToSockets && rest > Capacity - Count && Capacity < FileBlockSize)
            Grow(FileBlockSize); // the body goes through the buffer: in large blocks
        const int room = Capacity - Count;
        if (rest <= room || !native::SendsFilesToSockets) {
            const int take = static_cast<int>(std::min<std::int64_t>(rest, room));
            const int read = ReadStreamBlock(file, Bytes + Count, take);
            Count += read;
            sent += read;
            if (read < take || rest <= room)
                return sent; // all of it, or the file ended first
            if (!Flush())
                return -1;
            continue;
        }
        // Larger than the room left: what is collected (the header) goes first, then the
        // file's bytes go from the file to the connection, with no copy here. Corked meanwhile:
        // the header and the body leave in full segments, not a short one for the header and
        // then one for each call's end.
        QOR_ASSERT(file.Position == file.Filled); // nothing of the file waits in the stream
        const bool corked = native::Cork(For, true);
        std::int64_t moved =
            Flush() ? HandOverFile(For, file, TimeLimit, &WaitingSince, &Moving) : -1;
        if (corked && !native::Cork(For, false))
            moved = -1;
        Failed = moved < 0;
        return Failed ? -1 : sent + moved;
    }
}

void SendBuffer::Grow(int capacity) {
    QOR_ASSERT(capacity > Capacity && Count <= Capacity);
    char* larger = new char[static_cast<std::size_t>(capacity)];
    if (Bytes != nullptr) {
        std::memcpy(larger, Bytes, static_cast<std::size_t>(Count));
        delete[] Bytes;
    } else {
        BuffersInUse.fetch_add(1, std::memory_order_relaxed);
    }
    Bytes = larger;
    Capacity = capacity;
}

void SendBuffer::Free() {
    if (Bytes != nullptr) {
        delete[] Bytes;
        Bytes = nullptr;
        BuffersInUse.fetch_sub(1, std::memory_order_relaxed);
    }
    Capacity = 0;
    Count = 0;
    For = InvalidSocket;
}

void CollectSends(SOCKET s, SendBuffer& buffer, DWORD timeLimit) {
    buffer.Begin(s, timeLimit);
    SendBuffer::CollectHere(&buffer);
}

int SendBuffersInUse() {
    return BuffersInUse.load(std::memory_order_relaxed);
}

} // namespace platform
