// The socket layer's shared part: the checks of what is passed, the test's fault points, and
// the sends that a thread collects for its socket (SendBuffer.h). Every call then goes straight
// to the platform's own (Native.h).
//
// Locking rule: none. A thread's collecting is its own (SendBuffer.h); a socket's calls are its
// owner's, but for InterruptSocket and ioctlsocket, which touch nothing here.
#include "platform/Winsock.h"

#include "platform/Faults.h"
#include "platform/Files.h"
#include "platform/Native.h"
#include "platform/Observers.h"
#include "platform/SendBuffer.h"

#include <atomic>
#include <bit>

namespace platform {

namespace {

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

int WSAStartup(WORD versionRequested) {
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
    return native::OpenStreamSocket();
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
    if (s == InvalidSocket || name == nullptr || nameLength < static_cast<int>(sizeof *name) ||
        name->Family != AddressFamily::Inet)
        return SocketError;
    // Some systems let a socket bind to the limited broadcast address; Windows refuses it, and
    // the server relies on that to turn an address text that cannot be parsed into a failed
    // bind.
    if (name->Address == 0xFFFFFFFFu)
        return SocketError;
    return Result(native::Bind(s, name->Address, name->Port));
}

int listen(SOCKET s, int backlog) {
    if (s == InvalidSocket || FaultInjected(Fault::Listen))
        return SocketError;
    return Result(native::Listen(s, backlog));
}

SOCKET accept(SOCKET s, SocketAddressIn* address, int* addressLength) {
    if (s == InvalidSocket)
        return AcceptFailed(ErrorInvalid);
    if (FaultInjected(Fault::SocketCall))
        return AcceptFailed(ErrorInterrupted);
    std::uint32_t peerAddress = 0;
    std::uint16_t peerPort = 0;
    int error = ErrorInvalid;
    const SOCKET accepted = native::Accept(s, peerAddress, peerPort, error);
    if (accepted == InvalidSocket)
        return AcceptFailed(error);
    // The two kinds of failure the intake tells apart, in place of the connection.
    const int injected = FaultInjected(Fault::Accept)        ? ErrorTooManySockets
                         : FaultInjected(Fault::AcceptReset) ? ErrorConnectionReset
                                                             : 0;
    if (injected != 0) {
        native::Close(accepted);
        return AcceptFailed(injected);
    }
    if (address != nullptr && addressLength != nullptr &&
        *addressLength >= static_cast<int>(sizeof *address)) {
        *address = SocketAddressIn{AddressFamily::Inet, peerPort, peerAddress, {}};
        *addressLength = static_cast<int>(sizeof *address);
    }
    return accepted;
}

int recv(SOCKET s, char* buffer, int length, int flags) {
    if (s == InvalidSocket || flags != 0 || FaultInjected(Fault::SocketCall))
        return SocketError;
    // What the thread collected goes first: a peer may wait for it before it sends more.
    if (SendBuffer* collected = SendBuffer::CollectingFor(s);
        collected != nullptr && !collected->Flush())
        return SocketError;
    int error = ErrorInvalid;
    const int got = native::Receive(s, buffer, length, error);
    if (got < 0)
        LastError = error;
    return got;
}

int send(SOCKET s, const char* buffer, int length, int flags) {
    if (s == InvalidSocket || flags != 0 || length < 0 || FaultInjected(Fault::SocketCall))
        return SocketError;
    if (SendBuffer* collected = SendBuffer::CollectingFor(s))
        return collected->Send(buffer, length) < 0 ? SocketError : length;
    return HandOver(s, buffer, length, 0, nullptr) ? length : SocketError;
}

int closesocket(SOCKET s) {
    if (s == InvalidSocket)
        return SocketError;
    if (SendBuffer* collected = SendBuffer::CollectingFor(s)) {
        collected->Flush(); // the connection's own close hands on what it collected
        collected->Free();
        SendBuffer::CollectHere(nullptr);
    }
    native::Close(s);
    return 0;
}

int shutdown(SOCKET s, ShutdownHow how) {
    if (s == InvalidSocket || how != ShutdownHow::Send)
        return SocketError;
    SendBuffer* collected = SendBuffer::CollectingFor(s);
    const bool flushed = collected == nullptr || collected->Flush();
    return Result(native::ShutdownSending(s) && flushed);
}

int WSAGetLastError() {
    return LastError;
}

void InterruptSocket(SOCKET s) {
    if (s != InvalidSocket)
        native::Interrupt(s);
}

int SetReceiveTimeout(SOCKET s, DWORD milliseconds) {
    return s == InvalidSocket ? SocketError : Result(native::SetReceiveTimeout(s, milliseconds));
}

int ioctlsocket(SOCKET s, IoctlCommand command, unsigned long* argument) {
    if (s == InvalidSocket || command != IoctlCommand::BytesReadable || argument == nullptr)
        return SocketError;
    const long count = native::BytesReadable(s);
    if (count < 0)
        return SocketError;
    *argument = static_cast<unsigned long>(count);
    return 0;
}

std::int64_t SendFileBody(SOCKET s, ReadStream& file) {
    if (s == InvalidSocket || FaultInjected(Fault::SocketCall))
        return SocketError;
    if (SendBuffer* collected = SendBuffer::CollectingFor(s)) {
        const std::int64_t sent = collected->SendFile(file);
        return sent < 0 ? SocketError : sent;
    }
    // Not collected: block by block, each handed over whole.
    char block[ReadStreamBufferSize];
    std::int64_t sent = 0;
    for (int read; (read = ReadStreamBlock(file, block, sizeof block)) > 0; sent += read)
        if (!HandOver(s, block, read, 0, nullptr))
            return SocketError;
    return sent;
}

bool DeferAcceptUntilBytes(SOCKET listener, DWORD milliseconds) {
    return listener != InvalidSocket && !FaultInjected(Fault::NoDeferredAccept) &&
           native::DeferAccept(listener, milliseconds);
}

int WaitForArrivals(SOCKET listener, bool watchListener, const SOCKET* sockets, int count,
                    bool* readable, DWORD milliseconds, bool& listenerReady) {
    listenerReady = false;
    for (int i = 0; i < count; ++i)
        readable[i] = false;
    if (listener == InvalidSocket || count < 0 || (count > 0 && sockets == nullptr))
        return SocketError;
    const int ready = native::WaitReadable(listener, watchListener, sockets, count, readable,
                                           milliseconds, listenerReady);
    return ready < 0 ? SocketError : ready;
}

SOCKET AdoptNativeSocket(std::intptr_t platformSocket) {
    return native::Adopt(platformSocket);
}

} // namespace platform
