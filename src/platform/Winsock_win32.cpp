// The socket layer's native calls on Windows Sockets 2.
//
// Every socket is non-blocking underneath, and each call that must wait does so in one wait on
// two events: the socket's own (set by the system through WSAEventSelect when the socket may be
// ready) and a cancel event that Interrupt sets and nothing resets. A call that starts after an
// interrupt, however soon, finds the cancel event set and fails at once; a call already waiting
// is woken by it. (Cancelling pending I/O would only reach a call that is already waiting, and a
// listening socket cannot be shut down at all.)
//
// One blocking call at a time per socket, besides Interrupt and Close from another thread: the
// server's connection thread receives and sends in turn, and its accept thread alone accepts.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/Faults.h"
#include "platform/Native.h"

#include <algorithm>

namespace win::native {

namespace {

// What a Socket points at.
struct SocketRecord {
    ::SOCKET Handle = INVALID_SOCKET;
    WSAEVENT Ready = WSA_INVALID_EVENT; // auto-managed by the system; reset before each wait
    HANDLE Cancel = nullptr;            // manual-reset; set once by Interrupt
    ::DWORD ReceiveTimeout = INFINITE;  // a receive waits this long, then fails
};

SocketRecord* RecordOf(Socket s) {
    return reinterpret_cast<SocketRecord*>(s);
}

// Every readiness a call here may wait for.
constexpr long Readiness = FD_ACCEPT | FD_READ | FD_WRITE | FD_CLOSE;

// Files a socket of the system in a record; gives it back and fails when the events cannot be
// made.
Socket Wrap(::SOCKET handle) {
    auto* record = new SocketRecord;
    record->Handle = handle;
    record->Ready = ::WSACreateEvent();
    record->Cancel = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Also replaces the selection an accepted socket inherits from its listener, and makes
    // the socket non-blocking.
    if (record->Ready == WSA_INVALID_EVENT || record->Cancel == nullptr ||
        ::WSAEventSelect(handle, record->Ready, Readiness) != 0) {
        Close(reinterpret_cast<Socket>(record));
        return NoSocket;
    }
    return reinterpret_cast<Socket>(record);
}

bool Interrupted(const SocketRecord& record) {
    return ::WaitForSingleObject(record.Cancel, 0) == WAIT_OBJECT_0;
}

// The longest one wait lasts before the call looks again for itself. The system reports a
// readiness once, until the call that re-arms it; a report that goes astray (seen under Wine,
// with an accept waiting while a connection was pending) then costs this much, not a hang.
constexpr ::DWORD LookAgainMilliseconds = 100;

// After a call found nothing to do at once: waits until the socket may be ready, or a while
// has passed, and the call should be made again (true); false once the socket is interrupted
// or the caller's time has passed.
bool WaitReady(SocketRecord& record, ::DWORD milliseconds, ::ULONGLONG start) {
    ::DWORD wait = LookAgainMilliseconds;
    if (milliseconds != INFINITE) {
        const ::ULONGLONG waited = ::GetTickCount64() - start;
        if (waited >= milliseconds)
            return false;
        wait = std::min<::DWORD>(wait, static_cast<::DWORD>(milliseconds - waited));
    }
    const HANDLE events[2] = {record.Cancel, record.Ready};
    const ::DWORD woken = ::WaitForMultipleObjects(2, events, FALSE, wait);
    if (woken == WAIT_OBJECT_0 || woken == WAIT_FAILED)
        return false;
    // Resets the event; the call is made again, and re-arms the readiness it reports.
    WSANETWORKEVENTS happened{};
    ::WSAEnumNetworkEvents(record.Handle, record.Ready, &happened);
    return true;
}

bool WouldBlock() {
    return ::WSAGetLastError() == WSAEWOULDBLOCK;
}

} // namespace

Socket Adopt(std::intptr_t platformSocket) {
    return Wrap(static_cast<::SOCKET>(platformSocket));
}

bool StartSockets() {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

void CleanupSockets() {
    ::WSACleanup();
}

Socket OpenStreamSocket() {
    // Not inherited by programs started later. Windows 7 before its Service Pack 1 knows no flag
    // for that and refuses it: there the handle is marked once made. No SO_REUSEADDR: on
    // Windows it would let another program bind a port this one listens on; a closed
    // listener's port binds again without it.
    ::SOCKET s = FaultInjected(Fault::NoInheritFlag)
                     ? INVALID_SOCKET
                     : ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                    WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
        if (s != INVALID_SOCKET &&
            !::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0)) {
            ::closesocket(s);
            s = INVALID_SOCKET;
        }
    }
    return s == INVALID_SOCKET ? NoSocket : Wrap(s);
}

std::uint32_t ParseAddress(const char* text) {
    return ::inet_addr(text);
}

bool Bind(Socket s, std::uint32_t address, std::uint16_t port) {
    sockaddr_in name{};
    name.sin_family = AF_INET;
    name.sin_port = port;
    name.sin_addr.s_addr = address;
    return ::bind(RecordOf(s)->Handle, reinterpret_cast<const sockaddr*>(&name), sizeof name) == 0;
}

bool Listen(Socket s, int backlog) {
    return ::listen(RecordOf(s)->Handle, backlog) == 0;
}

Socket Accept(Socket s, std::uint32_t& address, std::uint16_t& port, int& error) {
    SocketRecord& record = *RecordOf(s);
    error = WSAEINTR; // unless the system says otherwise below
    for (;;) {
        if (Interrupted(record))
            return NoSocket;
        sockaddr_in peer{};
        int length = sizeof peer;
        const ::SOCKET accepted =
            ::accept(record.Handle, reinterpret_cast<sockaddr*>(&peer), &length);
        if (accepted != INVALID_SOCKET) {
            address = peer.sin_addr.s_addr;
            port = peer.sin_port;
            const Socket wrapped = Wrap(accepted);
            if (wrapped == NoSocket)
                error = WSAENOBUFS; // no events could be made for it
            return wrapped;
        }
        if (!WouldBlock()) {
            error = ::WSAGetLastError();
            return NoSocket;
        }
        if (!WaitReady(record, INFINITE, 0))
            return NoSocket;
    }
}

int Receive(Socket s, char* buffer, int length) {
    SocketRecord& record = *RecordOf(s);
    const ::ULONGLONG start = ::GetTickCount64();
    for (;;) {
        if (Interrupted(record))
            return -1;
        const int got = ::recv(record.Handle, buffer, length, 0);
        if (got != SOCKET_ERROR)
            return got;
        if (!WouldBlock() || !WaitReady(record, record.ReceiveTimeout, start))
            return -1;
    }
}

int Send(Socket s, const char* bytes, int length) {
    SocketRecord& record = *RecordOf(s);
    int sent = 0;
    while (sent < length) {
        if (Interrupted(record))
            return -1;
        const int n = ::send(record.Handle, bytes + sent, length - sent, 0);
        if (n != SOCKET_ERROR)
            sent += n;
        else if (!WouldBlock() || !WaitReady(record, INFINITE, 0))
            return -1;
    }
    return sent;
}

bool ShutdownSending(Socket s) {
    return ::shutdown(RecordOf(s)->Handle, SD_SEND) == 0;
}

bool SetReceiveTimeout(Socket s, DWORD milliseconds) {
    RecordOf(s)->ReceiveTimeout = milliseconds == 0 ? INFINITE : milliseconds;
    return true;
}

void Interrupt(Socket s) {
    SocketRecord& record = *RecordOf(s);
    ::SetEvent(record.Cancel);
    // The peer of a connection learns at once that it has ended; on a listener this fails,
    // harmlessly.
    ::shutdown(record.Handle, SD_BOTH);
}

void Close(Socket s) {
    SocketRecord* record = RecordOf(s);
    if (record->Handle != INVALID_SOCKET)
        ::closesocket(record->Handle);
    if (record->Ready != WSA_INVALID_EVENT)
        ::WSACloseEvent(record->Ready);
    if (record->Cancel != nullptr)
        ::CloseHandle(record->Cancel);
    delete record;
}

} // namespace win::native
