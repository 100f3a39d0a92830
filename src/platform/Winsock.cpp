// The socket layer's shared logic over the platform's own sockets (Native.h): the table of
// handles. A connection's send buffer has a unit of its own (SendBuffer.h).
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
// A close from another thread (a stop) drops what the connection has collected; the
// connection's own close hands it on first.
// Locking rule: an entry's Native, Generation, Users and Open are read and written only under
// that entry's Lock; the list of free entries only under FreeLock. No call that can block runs
// under a lock. An entry's send buffer follows the rule of SendBuffer.h: it is touched by the
// connection's sender while a call holds the socket, and freed by whoever gives the native
// socket back.
#include "platform/Winsock.h"

#include "platform/Faults.h"
#include "platform/Native.h"
#include "platform/SendBuffer.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>

namespace win {

namespace {

// Room for the listening socket, the 100 connections, and sockets that tests make beside them.
constexpr int SocketTableSize = 1024;

// A handle is the entry's index in its low 16 bits and the entry's generation in the high 48.
// Free entries are taken oldest first, so an entry is reused only once every other free one
// has been (at least 900 of the 1024 are free while the server runs): its generation wraps
// after 2^48 reuses, some 2.5 * 10^17 sockets, 800,000 years at 10,000 connections a second.
// A stale handle therefore never comes back to life while the program runs.
constexpr int IndexBits = 16;
constexpr SOCKET IndexMask = (SOCKET{1} << IndexBits) - 1;
constexpr std::uint64_t GenerationMask = ~std::uint64_t{0} >> IndexBits;
static_assert(sizeof(SOCKET) == 8, "a handle holds a 16-bit index and a 48-bit generation");
// The all-ones index, InvalidSocket's, is never an entry.
static_assert(SocketTableSize < IndexMask);

struct SocketEntry {
    std::mutex Lock;
    native::Socket Native = native::NoSocket;
    std::uint64_t Generation = 0; // bumped at every reuse, within GenerationMask; handles carry it
    int Users = 0;                // calls in flight on Native
    bool Open = false;            // false once closesocket has been called
    SendBuffer Sends;             // see SendBuffer.h
};

SocketEntry Table[SocketTableSize];

std::mutex FreeLock;
// The unused entries' indices, a ring in the order they were given back: taken from FreeFirst,
// given back after the last. Guarded by FreeLock.
int FreeList[SocketTableSize];
int FreeFirst = 0;
int FreeCount = -1; // -1 until the list is first filled

SOCKET MakeHandle(int index, std::uint64_t generation) {
    return (static_cast<SOCKET>(generation) << IndexBits) | static_cast<SOCKET>(index);
}

// The entry a handle names, or none for a value that was never a handle.
SocketEntry* EntryOf(SOCKET s, std::uint64_t& generation) {
    const SOCKET index = s & IndexMask;
    if (index >= SocketTableSize)
        return nullptr;
    generation = s >> IndexBits;
    return &Table[index];
}

// Files a native socket in a free entry; gives it back when the table is full.
SOCKET AddSocket(native::Socket socket, bool buffered) {
    int index = -1;
    {
        std::lock_guard<std::mutex> guard(FreeLock);
        if (FreeCount < 0) {
            for (int i = 0; i < SocketTableSize; ++i)
                FreeList[i] = i;
            FreeCount = SocketTableSize;
        }
        if (FreeCount > 0) {
            index = FreeList[FreeFirst];
            FreeFirst = (FreeFirst + 1) % SocketTableSize;
            --FreeCount;
        }
    }
    if (index < 0) {
        native::Close(socket);
        return InvalidSocket;
    }
    SocketEntry& entry = Table[index];
    std::lock_guard<std::mutex> guard(entry.Lock);
    // Generation 0 is never handed out, so that the handle 0 ("no socket") is never valid.
    entry.Generation = (entry.Generation + 1) & GenerationMask;
    if (entry.Generation == 0)
        entry.Generation = 1;
    entry.Native = socket;
    entry.Users = 0;
    entry.Open = true;
    entry.Sends.Start(buffered);
    return MakeHandle(index, entry.Generation);
}

// The last one out gives the native socket back (and its send buffer, with whatever it still
// holds) and the entry to the free list.
void Release(SocketEntry& entry, native::Socket socket) {
    native::Close(socket);
    entry.Sends.Free();
    std::lock_guard<std::mutex> guard(FreeLock);
    FreeList[(FreeFirst + FreeCount) % SocketTableSize] = static_cast<int>(&entry - Table);
    ++FreeCount;
}

// A call in flight on a handle: finds its native socket and keeps it from being given back
// under the call. Invalid when the handle is stale or closed.
class SocketUse {
    struct Hold {
        SocketEntry* Entry = nullptr;
        native::Socket Native = native::NoSocket;
    };

  public:
    explicit SocketUse(SOCKET s) : SocketUse(Take(s)) {}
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

    // The connection's send buffer, which the call may use while it holds the socket.
    int Send(const char* bytes, int length) { return Entry->Sends.Send(Native, bytes, length); }
    void SetSendTimeLimit(DWORD milliseconds) { Entry->Sends.SetTimeLimit(milliseconds); }
    DWORD SendStalledFor() const { return Entry->Sends.StalledFor(); }
    bool Flush() { return Entry->Sends.Flush(Native); }
    bool IsSendersOwn() const { return Entry->Sends.IsSendersOwn(); }

    // The native socket the call reaches; none when the use is not Valid.
    const native::Socket Native;

  private:
    explicit SocketUse(Hold hold) : Native(hold.Native), Entry(hold.Entry) {}

    static Hold Take(SOCKET s) {
        std::uint64_t generation = 0;
        SocketEntry* entry = EntryOf(s, generation);
        if (entry == nullptr)
            return {};
        std::lock_guard<std::mutex> guard(entry->Lock);
        if (!entry->Open || entry->Generation != generation)
            return {};
        ++entry->Users;
        return {entry, entry->Native};
    }

    SocketEntry* const Entry;
};

int Result(bool succeeded) {
    return succeeded ? 0 : SocketError;
}

thread_local int LastError = 0; // see WSAGetLastError

SOCKET AcceptFailed(int error) {
    LastError = error;
    return InvalidSocket;
}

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
        if (!use.Valid())
            return AcceptFailed(ErrorNotSocket);
        if (use.ReachingTheSystem())
            return AcceptFailed(ErrorInterrupted);
        int error = ErrorInvalid;
        accepted = native::Accept(use.Native, peerAddress, peerPort, error);
        if (use.Closed()) {
            // Whatever the system said: the listener was closed under the call. A connection
            // taken in that moment goes with it.
            if (accepted != native::NoSocket)
                native::Close(accepted);
            return AcceptFailed(ErrorInterrupted);
        }
        if (accepted == native::NoSocket)
            return AcceptFailed(error);
        // The two kinds of failure the accept loop tells apart, in place of the connection.
        const int injected = FaultInjected(Fault::Accept)        ? ErrorTooManySockets
                             : FaultInjected(Fault::AcceptReset) ? ErrorConnectionReset
                                                                 : 0;
        if (injected != 0) {
            native::Close(accepted);
            return AcceptFailed(injected);
        }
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
    return use.Send(buffer, length) < 0 ? SocketError : length;
}

int closesocket(SOCKET s) {
    {
        // The connection's own close hands on what it has collected first; a close from
        // another thread drops it.
        SocketUse use(s);
        if (use.Valid() && use.IsSendersOwn())
            use.Flush();
    }
    std::uint64_t generation = 0;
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

int SetSendTimeout(SOCKET s, DWORD milliseconds) {
    SocketUse use(s);
    if (!use.Valid())
        return SocketError;
    use.SetSendTimeLimit(milliseconds);
    return 0;
}

DWORD SendStalledFor(SOCKET s) {
    SocketUse use(s);
    return use.Valid() ? use.SendStalledFor() : 0;
}

int ioctlsocket(SOCKET s, IoctlCommand command, unsigned long* argument) {
    SocketUse use(s);
    if (!use.Valid() || command != IoctlCommand::BytesReadable || argument == nullptr)
        return SocketError;
    const long count = native::BytesReadable(use.Native);
    if (count < 0)
        return SocketError;
    *argument = static_cast<unsigned long>(count);
    return 0;
}

SOCKET AdoptNativeSocket(std::intptr_t socket) {
    const native::Socket adopted = native::Adopt(socket);
    return adopted == native::NoSocket ? InvalidSocket : AddSocket(adopted, false);
}

int CallsInFlight(SOCKET s) {
    std::uint64_t generation = 0;
    SocketEntry* entry = EntryOf(s, generation);
    if (entry == nullptr)
        return 0;
    std::lock_guard<std::mutex> guard(entry->Lock);
    return entry->Generation == generation ? entry->Users : 0;
}

} // namespace win
