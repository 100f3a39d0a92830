// The socket layer's shared logic over the platform's own sockets (Native.h).
//
// Design: a SOCKET is not the platform's socket but a handle into a fixed table of entries,
// each holding a native socket, a count of calls in flight on it and a generation that changes
// every time the entry is reused. This gives Windows' closesocket semantics on every platform
// without ever letting a call reach the wrong socket:
//  - closesocket() marks the entry closed and interrupts the native socket, which makes every
//    accept, recv and send blocked on it in other threads fail; the native socket itself is
//    given back by whoever leaves it last, so no call can ever run on a number the system has
//    meanwhile handed to another socket (systems reuse descriptors and SOCKET values alike);
//  - a stale handle (closed, or its entry reused) fails instead of touching another socket.
// A connection's sends are collected in a buffer of its own and handed to the system in large
// writes: when the buffer is full, and before the connection's own receive, shutdown or close,
// so every byte leaves in the order it was sent, a small answer in one write. A close from
// another thread (a stop) drops what is collected. A socket adopted from outside may keep the
// boundary of every send (a datagram or sequenced-packet socket): its sends go out as made.
// Locking rule: an entry's Native, Generation, Users and Open are read and written only under
// that entry's Lock; the list of free entries only under FreeLock. No call that can block runs
// under a lock. The send buffer belongs to the thread that sends on the connection (one thread
// sends on a connection, and it alone receives, shuts down or closes it while bytes are
// collected); whoever gives the native socket back frees it.
#include "platform/Winsock.h"

#include "platform/Faults.h"
#include "platform/Native.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <thread>

namespace win {

namespace {

// Room for the listening socket, the 100 connections, and sockets that tests make beside them.
constexpr int SocketTableSize = 1024;

// A handle is the entry's index in its low 32 bits and the entry's generation in the high 32.
static_assert(sizeof(SOCKET) == 8, "a handle holds a 32-bit index and a 32-bit generation");
static_assert(SocketTableSize <= 0xFFFFFFFF);

// What a connection collects before the system gets it. 64 KiB: as much as a loopback or local
// network connection takes in one write without waiting, 16 writes for a file of 1 MiB, and 6.4
// MiB for the 100 connections of a full table.
constexpr int SendBufferSize = 64 * 1024;

struct SocketEntry {
    std::mutex Lock;
    native::Socket Native = native::NoSocket;
    std::uint32_t Generation = 0; // bumped at every reuse; handles carry it
    int Users = 0;                // calls in flight on Native
    bool Open = false;            // false once closesocket has been called
    // The send buffer (see the locking rule above); none until the first send collects.
    bool Buffered = false; // a connection of the layer's own, not an adopted socket
    char* Pending = nullptr;
    int PendingBytes = 0;
    std::atomic<std::thread::id> Sender{}; // the thread whose bytes are collected
};

std::atomic<int> SendBuffers{0}; // buffers allocated and not yet freed

SocketEntry Table[SocketTableSize];

std::mutex FreeLock;
int FreeList[SocketTableSize]; // indices of unused entries, guarded by FreeLock
int FreeCount = -1;            // -1 until the list is first filled

SOCKET MakeHandle(int index, std::uint32_t generation) {
    return (static_cast<SOCKET>(generation) << 32) | static_cast<SOCKET>(index);
}

// The entry a handle names, or none for a value that was never a handle.
SocketEntry* EntryOf(SOCKET s, std::uint32_t& generation) {
    const SOCKET index = s & 0xFFFFFFFFu;
    if (s == InvalidSocket || index >= SocketTableSize)
        return nullptr;
    generation = static_cast<std::uint32_t>(s >> 32);
    return &Table[index];
}

// Files a native socket in a free entry; gives it back when the table is full.
SOCKET AddSocket(native::Socket socket, bool buffered) {
    int index = -1;
    {
        std::lock_guard<std::mutex> guard(FreeLock);
        if (FreeCount < 0) {
            for (int i = 0; i < SocketTableSize; ++i)
                FreeList[i] = SocketTableSize - 1 - i;
            FreeCount = SocketTableSize;
        }
        if (FreeCount > 0)
            index = FreeList[--FreeCount];
    }
    if (index < 0) {
        native::Close(socket);
        return InvalidSocket;
    }
    SocketEntry& entry = Table[index];
    std::lock_guard<std::mutex> guard(entry.Lock);
    // Generation 0 is never handed out, so that the handle 0 ("no socket") is never valid.
    if (++entry.Generation == 0)
        entry.Generation = 1;
    entry.Native = socket;
    entry.Users = 0;
    entry.Open = true;
    entry.Buffered = buffered;
    entry.PendingBytes = 0;
    entry.Sender.store(std::thread::id{}, std::memory_order_relaxed);
    return MakeHandle(index, entry.Generation);
}

// The last one out gives the native socket back (and its send buffer, with whatever it still
// holds) and the entry to the free list.
void Release(SocketEntry& entry, native::Socket socket) {
    native::Close(socket);
    if (entry.Pending != nullptr) {
        delete[] entry.Pending;
        entry.Pending = nullptr;
        SendBuffers.fetch_sub(1, std::memory_order_relaxed);
    }
    entry.PendingBytes = 0;
    std::lock_guard<std::mutex> guard(FreeLock);
    FreeList[FreeCount++] = static_cast<int>(&entry - Table);
}

// A call in flight on a handle: finds its native socket and keeps it from being given back
// under the call. Invalid when the handle is stale or closed.
class SocketUse {
  public:
    explicit SocketUse(SOCKET s) {
        std::uint32_t generation = 0;
        SocketEntry* entry = EntryOf(s, generation);
        if (entry == nullptr)
            return;
        std::lock_guard<std::mutex> guard(entry->Lock);
        if (!entry->Open || entry->Generation != generation)
            return;
        ++entry->Users;
        Entry = entry;
        Native = entry->Native;
    }
    ~SocketUse() {
        if (Entry == nullptr)
            return;
        native::Socket toRelease = native::NoSocket;
        {
            std::lock_guard<std::mutex> guard(Entry->Lock);
            if (--Entry->Users == 0 && !Entry->Open) {
                toRelease = Entry->Native;
                Entry->Native = native::NoSocket;
            }
        }
        if (toRelease != native::NoSocket)
            Release(*Entry, toRelease);
    }
    SocketUse(const SocketUse&) = delete;
    SocketUse& operator=(const SocketUse&) = delete;

    bool Valid() const { return Entry != nullptr; }
    // Whether closesocket has been called on the handle since this call took hold of it.
    bool Closed() const {
        std::lock_guard<std::mutex> guard(Entry->Lock);
        return !Entry->Open;
    }
    // The moment a test may close the socket in; true when the call must fail there.
    bool ReachingTheSystem() const { return FaultInjected(Fault::SocketCall); }
    SocketEntry& Socket() const { return *Entry; }

    // Hands what the connection has collected to the system; false when that failed, and the
    // bytes are dropped then: the connection is gone or closed.
    bool Flush() const {
        const int bytes = Entry->PendingBytes;
        if (bytes == 0)
            return true;
        Entry->PendingBytes = 0;
        return native::Send(Native, Entry->Pending, bytes) == bytes;
    }
    native::Socket Native = native::NoSocket;

  private:
    SocketEntry* Entry = nullptr;
};

int Result(bool succeeded) {
    return succeeded ? 0 : SocketError;
}

thread_local int LastError = 0; // see WSAGetLastError

// Startups of the platform's socket library not yet matched by a cleanup. A cleanup after a
// startup that failed has nothing of its own to undo, and must not undo somebody else's.
std::atomic<int> Startups{0};

} // namespace

int WSAStartup(WORD versionRequested, WSADATA* data) {
    // WSASYSNOTREADY and WSAVERNOTSUPPORTED, by Windows' numbers.
    constexpr int SystemNotReady = 10091;
    constexpr int VersionNotSupported = 10092;
    if (FaultInjected(Fault::SocketStartup) || !native::StartSockets())
        return SystemNotReady;
    if ((versionRequested & 0xFF) < 2) {
        native::CleanupSockets();
        return VersionNotSupported;
    }
    ++Startups;
    if (data != nullptr) {
        std::memset(data, 0, sizeof *data);
        data->wVersion = 0x0202;
        data->wHighVersion = 0x0202;
        std::strcpy(data->szDescription, "QOR socket layer");
        std::strcpy(data->szSystemStatus, "Running");
    }
    return 0;
}

int WSACleanup() {
    for (int started = Startups.load(); started > 0;)
        if (Startups.compare_exchange_weak(started, started - 1)) {
            native::CleanupSockets();
            return 0;
        }
    return SocketError;
}

SOCKET socket(AddressFamily af, SocketType type, int protocol) {
    if (af != AddressFamily::Inet || type != SocketType::Stream || protocol != 0 ||
        FaultInjected(Fault::SocketCreate))
        return InvalidSocket;
    const native::Socket created = native::OpenStreamSocket();
    return created == native::NoSocket ? InvalidSocket : AddSocket(created, true);
}

std::uint32_t inet_addr(const char* text) {
    return native::ParseAddress(text);
}

std::uint16_t htons(std::uint16_t hostShort) {
    if constexpr (std::endian::native == std::endian::little)
        return static_cast<std::uint16_t>((hostShort >> 8) | (hostShort << 8));
    return hostShort;
}

int bind(SOCKET s, const SocketAddressIn* name, int nameLength) {
    SocketUse use(s);
    if (!use.Valid() || name == nullptr || nameLength < static_cast<int>(sizeof *name) ||
        name->Family != AddressFamily::Inet)
        return SocketError;
    // Some systems let a socket bind to the limited broadcast address; Windows refuses it, and
    // the server relies on that to turn an address text that cannot be parsed into a failed
    // bind.
    if (name->Address == 0xFFFFFFFFu)
        return SocketError;
    return Result(native::Bind(use.Native, name->Address, name->Port));
}

int listen(SOCKET s, int backlog) {
    if (FaultInjected(Fault::Listen))
        return SocketError;
    SocketUse use(s);
    return use.Valid() ? Result(native::Listen(use.Native, backlog)) : SocketError;
}

SOCKET accept(SOCKET s, SocketAddressIn* address, int* addressLength) {
    native::Socket accepted = native::NoSocket;
    std::uint32_t peerAddress = 0;
    std::uint16_t peerPort = 0;
    {
        SocketUse use(s);
        if (!use.Valid()) {
            LastError = ErrorNotSocket;
            return InvalidSocket;
        }
        LastError = ErrorInterrupted;
        if (use.ReachingTheSystem())
            return InvalidSocket;
        accepted = native::Accept(use.Native, peerAddress, peerPort, LastError);
        if (use.Closed()) {
            // Whatever the system said: the listener was closed under the call. A connection
            // taken in that moment goes with it.
            LastError = ErrorInterrupted;
            if (accepted != native::NoSocket)
                native::Close(accepted);
            return InvalidSocket;
        }
        // The two kinds of failure the accept loop tells apart, in place of the connection.
        for (const auto& [fault, error] : {std::pair{Fault::Accept, ErrorTooManySockets},
                                           std::pair{Fault::AcceptReset, ErrorConnectionReset}})
            if (accepted != native::NoSocket && FaultInjected(fault)) {
                native::Close(accepted);
                accepted = native::NoSocket;
                LastError = error;
            }
        if (accepted == native::NoSocket)
            return InvalidSocket;
    }
    if (address != nullptr && addressLength != nullptr &&
        *addressLength >= static_cast<int>(sizeof *address)) {
        *address = SocketAddressIn{AddressFamily::Inet, peerPort, peerAddress, {}};
        *addressLength = static_cast<int>(sizeof *address);
    }
    return AddSocket(accepted, true);
}

int recv(SOCKET s, char* buffer, int length, int flags) {
    SocketUse use(s);
    if (!use.Valid() || flags != 0 || use.ReachingTheSystem() || !use.Flush())
        return SocketError;
    const int got = native::Receive(use.Native, buffer, length);
    // A socket closed under the call has no end of stream to report, only the failure.
    return got >= 0 && use.Closed() ? SocketError : got;
}

int send(SOCKET s, const char* buffer, int length, int flags) {
    SocketUse use(s);
    if (!use.Valid() || flags != 0 || length < 0 || use.ReachingTheSystem())
        return SocketError;
    SocketEntry& entry = use.Socket();
    if (!entry.Buffered)
        return native::Send(use.Native, buffer, length);
    entry.Sender.store(std::this_thread::get_id(), std::memory_order_relaxed);
    if (entry.PendingBytes + length > SendBufferSize) {
        if (!use.Flush())
            return SocketError;
        if (length >= SendBufferSize) // as large as a whole buffer: straight to the system
            return native::Send(use.Native, buffer, length);
    }
    if (entry.Pending == nullptr) {
        entry.Pending = new char[SendBufferSize];
        SendBuffers.fetch_add(1, std::memory_order_relaxed);
    }
    std::memcpy(entry.Pending + entry.PendingBytes, buffer, static_cast<std::size_t>(length));
    entry.PendingBytes += length;
    return length;
}

int closesocket(SOCKET s) {
    {
        // The connection's own close hands on what it has collected first; a close from
        // another thread drops it.
        SocketUse use(s);
        if (use.Valid() &&
            use.Socket().Sender.load(std::memory_order_relaxed) == std::this_thread::get_id())
            use.Flush();
    }
    std::uint32_t generation = 0;
    SocketEntry* entry = EntryOf(s, generation);
    if (entry == nullptr)
        return SocketError;
    native::Socket toRelease = native::NoSocket;
    {
        std::lock_guard<std::mutex> guard(entry->Lock);
        if (!entry->Open || entry->Generation != generation)
            return SocketError;
        entry->Open = false;
        if (entry->Users == 0) {
            toRelease = entry->Native;
            entry->Native = native::NoSocket;
        } else {
            // Calls in flight fail now; the last of them to leave gives the socket back.
            native::Interrupt(entry->Native);
        }
    }
    if (toRelease != native::NoSocket)
        Release(*entry, toRelease);
    return 0;
}

int shutdown(SOCKET s, ShutdownHow how) {
    SocketUse use(s);
    if (!use.Valid() || how != ShutdownHow::Send)
        return SocketError;
    const bool flushed = use.Flush();
    return Result(native::ShutdownSending(use.Native) && flushed);
}

int WSAGetLastError() {
    return LastError;
}

int SetReceiveTimeout(SOCKET s, DWORD milliseconds) {
    SocketUse use(s);
    return use.Valid() ? Result(native::SetReceiveTimeout(use.Native, milliseconds)) : SocketError;
}

int BytesWaiting(SOCKET s, unsigned long* count) {
    SocketUse use(s);
    return use.Valid() ? Result(native::BytesWaiting(use.Native, *count)) : SocketError;
}

SOCKET AdoptNativeSocket(std::intptr_t socket) {
    const native::Socket adopted = native::Adopt(socket);
    return adopted == native::NoSocket ? InvalidSocket : AddSocket(adopted, false);
}

int SendBuffersInUse() {
    return SendBuffers.load(std::memory_order_relaxed);
}

int CallsInFlight(SOCKET s) {
    std::uint32_t generation = 0;
    SocketEntry* entry = EntryOf(s, generation);
    if (entry == nullptr)
        return 0;
    std::lock_guard<std::mutex> guard(entry->Lock);
    return entry->Generation == generation ? entry->Users : 0;
}

} // namespace win
