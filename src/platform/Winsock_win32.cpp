// The socket layer's native calls on Windows Sockets 2.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/Native.h"

namespace win::native {

namespace {

::SOCKET Native(Socket s) {
    return static_cast<::SOCKET>(s);
}

} // namespace

bool StartSockets() {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

void CleanupSockets() {
    ::WSACleanup();
}

Socket OpenStreamSocket() {
    // Not inherited by programs started later. Overlapped, as socket() makes them: a receive
    // timeout works only on such a socket, and a blocked call on it waits where it can be
    // cancelled. No SO_REUSEADDR: on Windows it would let another program bind a port this
    // one listens on; a closed listener's port binds again without it.
    const ::SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                    WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    return s == INVALID_SOCKET ? NoSocket : static_cast<Socket>(s);
}

std::uint32_t ParseAddress(const char* text) {
    return ::inet_addr(text);
}

bool Bind(Socket s, std::uint32_t address, std::uint16_t port) {
    sockaddr_in name{};
    name.sin_family = AF_INET;
    name.sin_port = port;
    name.sin_addr.s_addr = address;
    return ::bind(Native(s), reinterpret_cast<const sockaddr*>(&name), sizeof name) == 0;
}

bool Listen(Socket s, int backlog) {
    return ::listen(Native(s), backlog) == 0;
}

Socket Accept(Socket s, std::uint32_t& address, std::uint16_t& port) {
    sockaddr_in peer{};
    int length = sizeof peer;
    const ::SOCKET accepted = ::accept(Native(s), reinterpret_cast<sockaddr*>(&peer), &length);
    if (accepted == INVALID_SOCKET)
        return NoSocket;
    address = peer.sin_addr.s_addr;
    port = peer.sin_port;
    return static_cast<Socket>(accepted);
}

int Receive(Socket s, char* buffer, int length) {
    const int got = ::recv(Native(s), buffer, length, 0);
    return got == SOCKET_ERROR ? -1 : got;
}

int Send(Socket s, const char* bytes, int length) {
    int sent = 0;
    while (sent < length) {
        const int n = ::send(Native(s), bytes + sent, length - sent, 0);
        if (n == SOCKET_ERROR)
            return -1;
        sent += n;
    }
    return sent;
}

bool ShutdownSending(Socket s) {
    return ::shutdown(Native(s), SD_SEND) == 0;
}

bool SetReceiveTimeout(Socket s, DWORD milliseconds) {
    const ::DWORD wait = milliseconds;
    return ::setsockopt(Native(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait),
                        sizeof wait) == 0;
}

bool BytesWaiting(Socket s, unsigned long& count) {
    u_long waiting = 0;
    if (::ioctlsocket(Native(s), FIONREAD, &waiting) != 0)
        return false;
    count = waiting;
    return true;
}

bool SetCork(Socket, bool) {
    return true; // Windows has no such option; the sends leave as they are made
}

void Interrupt(Socket s) {
    // A connected socket refuses every later receive and send once shut down; the calls
    // already waiting on it in other threads are cancelled. The socket stays ours.
    ::shutdown(Native(s), SD_BOTH);
    ::CancelIoEx(reinterpret_cast<HANDLE>(Native(s)), nullptr);
}

void Close(Socket s) {
    ::closesocket(Native(s));
}

} // namespace win::native
