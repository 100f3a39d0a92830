// Windows Sockets stand-in on POSIX sockets.
//
// Design: a SOCKET is not a descriptor but a handle into a fixed table of entries, each
// holding a descriptor, a count of calls in flight on it and a generation that changes every
// time the entry is reused. This gives Windows' closesocket semantics on Linux:
//  - closesocket() marks the entry closed and shuts the descriptor down, which wakes every
//    accept, recv and send blocked on it in other threads; the descriptor itself is closed by
//    whoever leaves it last, so no call can ever run on a descriptor number the kernel has
//    meanwhile given to another socket;
//  - a stale handle (closed, or its entry reused) fails with WSAENOTSOCK instead of touching
//    someone else's socket.
// Locking rule: an entry's fields are read and written only under that entry's Lock; the list
// of free entries only under FreeLock. No system call that can block runs under a lock.
#include "platform/Winsock.h"

#include "platform/Faults.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

namespace win {

namespace {

// Room for the listening socket, the 100 connections, and sockets that tests make beside them.
constexpr int SocketTableSize = 1024;

struct SocketEntry {
    std::mutex Lock;
    int Descriptor = -1;
    std::uint32_t Generation = 0; // bumped at every reuse; handles carry it
    int Users = 0;                // calls in flight on Descriptor
    bool Open = false;            // false once closesocket has been called
};

SocketEntry Table[SocketTableSize];

std::mutex FreeLock;
int FreeList[SocketTableSize]; // indices of unused entries, guarded by FreeLock
int FreeCount = -1;            // -1 until the list is first filled

thread_local int LastError = 0;

int ErrorFromErrno(int err) {
    switch (err) {
    case EINTR:
        return WSAEINTR;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return WSAEMFILE;
    case EBADF:
    case ENOTSOCK:
        return WSAENOTSOCK;
    case EADDRINUSE:
        return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
        return WSAEADDRNOTAVAIL;
    case ECONNABORTED:
        return WSAECONNABORTED;
    case ECONNRESET:
        return WSAECONNRESET;
    case EPIPE:
        return WSAESHUTDOWN;
    case ENETDOWN:
        return WSAENETDOWN;
    default:
        return WSAEINVAL;
    }
}

int Fail(int wsaError) {
    LastError = wsaError;
    return SOCKET_ERROR;
}

// A system call's 0 or failure, as the socket layer reports it.
int Result(int systemResult) {
    return systemResult == 0 ? 0 : Fail(ErrorFromErrno(errno));
}

SOCKET MakeHandle(int index, std::uint32_t generation) {
    return (static_cast<SOCKET>(generation) << 32) | static_cast<SOCKET>(index);
}

// Files a descriptor in a free entry; closes it when the table is full.
SOCKET AddDescriptor(int descriptor) {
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
        ::close(descriptor);
        LastError = WSAEMFILE;
        return INVALID_SOCKET;
    }
    SocketEntry& entry = Table[index];
    std::lock_guard<std::mutex> guard(entry.Lock);
    // Generation 0 is never handed out, so that the handle 0 ("no socket") is never valid.
    if (++entry.Generation == 0)
        entry.Generation = 1;
    entry.Descriptor = descriptor;
    entry.Users = 0;
    entry.Open = true;
    return MakeHandle(index, entry.Generation);
}

void ReturnEntry(int index) {
    std::lock_guard<std::mutex> guard(FreeLock);
    FreeList[FreeCount++] = index;
}

// A call in flight on a handle: finds its descriptor and keeps it from being closed under the
// call. Invalid when the handle is stale or closed.
class SocketUse {
  public:
    explicit SocketUse(SOCKET s) {
        const SOCKET index = s & 0xFFFFFFFFu;
        if (s == INVALID_SOCKET || index >= SocketTableSize)
            return;
        SocketEntry& entry = Table[index];
        std::lock_guard<std::mutex> guard(entry.Lock);
        if (!entry.Open || entry.Generation != static_cast<std::uint32_t>(s >> 32))
            return;
        ++entry.Users;
        Index = static_cast<int>(index);
        Descriptor = entry.Descriptor;
    }
    ~SocketUse() {
        if (Index < 0)
            return;
        SocketEntry& entry = Table[Index];
        int toClose = -1;
        {
            std::lock_guard<std::mutex> guard(entry.Lock);
            if (--entry.Users == 0 && !entry.Open) {
                toClose = entry.Descriptor;
                entry.Descriptor = -1;
            }
        }
        if (toClose >= 0) {
            ::close(toClose);
            ReturnEntry(Index);
        }
    }
    SocketUse(const SocketUse&) = delete;
    SocketUse& operator=(const SocketUse&) = delete;

    bool Valid() const { return Index >= 0; }
    int Descriptor = -1;

  private:
    int Index = -1;
};

} // namespace

int WSAStartup(WORD versionRequested, WSADATA* data) {
    if (FaultInjected(Fault::SocketStartup))
        return WSASYSNOTREADY;
    if ((versionRequested & 0xFF) < 2)
        return WSAVERNOTSUPPORTED;
    if (data != nullptr) {
        std::memset(data, 0, sizeof *data);
        data->wVersion = 0x0202;
        data->wHighVersion = 0x0202;
        std::strcpy(data->szDescription, "POSIX sockets");
        std::strcpy(data->szSystemStatus, "Running");
    }
    return 0;
}

int WSACleanup() {
    return 0;
}

int WSAGetLastError() {
    return LastError;
}

SOCKET socket(int af, int type, int protocol) {
    if (FaultInjected(Fault::SocketCreate)) {
        LastError = WSAEMFILE;
        return INVALID_SOCKET;
    }
    const int descriptor = ::socket(af, type | SOCK_CLOEXEC, protocol);
    if (descriptor < 0) {
        LastError = ErrorFromErrno(errno);
        return INVALID_SOCKET;
    }
    if (type == SOCK_STREAM) {
        const int on = 1;
        ::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    return AddDescriptor(descriptor);
}

std::uint32_t inet_addr(const char* text) {
    return ::inet_addr(text);
}

std::uint16_t htons(std::uint16_t hostShort) {
    return ::htons(hostShort);
}

int bind(SOCKET s, const sockaddr* name, int nameLength) {
    SocketUse use(s);
    if (!use.Valid())
        return Fail(WSAENOTSOCK);
    // Linux lets a socket bind to the limited broadcast address; Windows refuses it, and the
    // server relies on that to turn an address text that cannot be parsed into a failed bind.
    if (name != nullptr && name->sa_family == AF_INET &&
        nameLength >= static_cast<int>(sizeof(sockaddr_in)) &&
        reinterpret_cast<const sockaddr_in*>(name)->sin_addr.s_addr == INADDR_NONE)
        return Fail(WSAEADDRNOTAVAIL);
    return Result(::bind(use.Descriptor, name, static_cast<socklen_t>(nameLength)));
}

int listen(SOCKET s, int backlog) {
    if (FaultInjected(Fault::Listen))
        return Fail(WSAEINVAL);
    SocketUse use(s);
    if (!use.Valid())
        return Fail(WSAENOTSOCK);
    return Result(::listen(use.Descriptor, backlog));
}

SOCKET accept(SOCKET s, sockaddr* address, int* addressLength) {
    int descriptor = -1;
    {
        SocketUse use(s);
        if (!use.Valid()) {
            LastError = WSAENOTSOCK;
            return INVALID_SOCKET;
        }
        socklen_t length = addressLength != nullptr ? static_cast<socklen_t>(*addressLength) : 0;
        do {
            descriptor =
                ::accept4(use.Descriptor, address, addressLength ? &length : nullptr, SOCK_CLOEXEC);
        } while (descriptor < 0 && errno == EINTR);
        if (descriptor < 0) {
            LastError = ErrorFromErrno(errno);
            return INVALID_SOCKET;
        }
        if (addressLength != nullptr)
            *addressLength = static_cast<int>(length);
    }
    return AddDescriptor(descriptor);
}

int recv(SOCKET s, char* buffer, int length, int flags) {
    SocketUse use(s);
    if (!use.Valid())
        return Fail(WSAENOTSOCK);
    ssize_t got;
    do {
        got = ::recv(use.Descriptor, buffer, static_cast<std::size_t>(length), flags);
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        return Fail(ErrorFromErrno(errno));
    return static_cast<int>(got);
}

int send(SOCKET s, const char* buffer, int length, int flags) {
    SocketUse use(s);
    if (!use.Valid())
        return Fail(WSAENOTSOCK);
    int sent = 0;
    while (sent < length) {
        const ssize_t n = ::send(use.Descriptor, buffer + sent,
                                 static_cast<std::size_t>(length - sent), flags | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Fail(ErrorFromErrno(errno));
        }
        sent += static_cast<int>(n);
    }
    return sent;
}

int closesocket(SOCKET s) {
    const SOCKET index = s & 0xFFFFFFFFu;
    if (s == INVALID_SOCKET || index >= SocketTableSize)
        return Fail(WSAENOTSOCK);
    SocketEntry& entry = Table[index];
    int toClose = -1;
    {
        std::lock_guard<std::mutex> guard(entry.Lock);
        if (!entry.Open || entry.Generation != static_cast<std::uint32_t>(s >> 32))
            return Fail(WSAENOTSOCK);
        entry.Open = false;
        // Wakes blocked accept/recv/send in other threads; they leave, and the last one out
        // closes the descriptor.
        ::shutdown(entry.Descriptor, SHUT_RDWR);
        if (entry.Users == 0) {
            toClose = entry.Descriptor;
            entry.Descriptor = -1;
        }
    }
    if (toClose >= 0) {
        ::close(toClose);
        ReturnEntry(static_cast<int>(index));
    }
    return 0;
}

int shutdown(SOCKET s, int how) {
    SocketUse use(s);
    if (!use.Valid())
        return Fail(WSAENOTSOCK);
    const int native = how == SD_SEND ? SHUT_WR : how == 0 ? SHUT_RD : SHUT_RDWR;
    return Result(::shutdown(use.Descriptor, native));
}

int SetReceiveTimeout(SOCKET s, DWORD milliseconds) {
    SocketUse use(s);
    if (!use.Valid())
        return Fail(WSAENOTSOCK);
    timeval wait{};
    wait.tv_sec = static_cast<time_t>(milliseconds / 1000);
    wait.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
    return Result(::setsockopt(use.Descriptor, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait));
}

int BytesWaiting(SOCKET s, unsigned long* count) {
    SocketUse use(s);
    if (!use.Valid())
        return Fail(WSAENOTSOCK);
    int waiting = 0;
    const int result = Result(::ioctl(use.Descriptor, FIONREAD, &waiting));
    *count = static_cast<unsigned long>(waiting);
    return result;
}

int SetSocketCork(SOCKET s, bool corked) {
    SocketUse use(s);
    if (!use.Valid())
        return Fail(WSAENOTSOCK);
    const int on = corked ? 1 : 0;
    return Result(::setsockopt(use.Descriptor, IPPROTO_TCP, TCP_CORK, &on, sizeof on));
}

SOCKET AdoptSocketDescriptor(int descriptor) {
    return AddDescriptor(descriptor);
}

} // namespace win
