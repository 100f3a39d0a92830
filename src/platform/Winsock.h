// Stand-in for the Windows Sockets calls the server makes: one wrapper per operation, with the
// results and effects the server relies on, whatever the platform underneath.
//
// Promises beyond the plain system calls:
//  - closesocket() makes an accept, recv or send that another thread is blocked in on that
//    socket fail at once, and a handle that has been closed never reaches a descriptor the
//    kernel has since handed out again (handles carry a generation; see Winsock_posix.cpp).
//    Closing a closed handle fails harmlessly with WSAENOTSOCK.
//  - send() hands the whole block over (or fails) and never raises SIGPIPE.
//  - A stream socket made by socket() may bind again at once after a previous listener on the
//    same address was closed (SO_REUSEADDR), as it can on Windows.
#pragma once

#include "platform/WinTypes.h"

#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

// The C library may define these as macros, which would rewrite the wrappers' names.
#undef htons
#undef ntohs

namespace win {

using SOCKET = std::uintptr_t;
inline constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};
inline constexpr int SOCKET_ERROR = -1;

// Error codes of WSAGetLastError, by their Windows values.
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSASYSNOTREADY = 10091;
inline constexpr int WSAVERNOTSUPPORTED = 10092;

// WSADATA_DESCRIPTION_LEN and WSADATA_STATUS_LEN are Windows' sizes, plus the NUL.
struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[256 + 1];
    char szSystemStatus[128 + 1];
};

int WSAStartup(WORD versionRequested, WSADATA* data); // 0: started
int WSACleanup();
int WSAGetLastError(); // the failure of this thread's latest socket call

SOCKET socket(int af, int type, int protocol);
std::uint32_t inet_addr(const char* text); // all ones (INADDR_NONE) for text it cannot parse
std::uint16_t htons(std::uint16_t hostShort);
int bind(SOCKET s, const sockaddr* name, int nameLength);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, sockaddr* address, int* addressLength);
int recv(SOCKET s, char* buffer, int length, int flags);
int send(SOCKET s, const char* buffer, int length, int flags);
int closesocket(SOCKET s);

// shutdown's "how": no more sends (the peer sees the end of the stream once the data
// already handed over has arrived).
inline constexpr int SD_SEND = 1;
int shutdown(SOCKET s, int how);
// A recv on this socket waits no longer than this (0: for ever) and then fails.
int SetReceiveTimeout(SOCKET s, DWORD milliseconds);
// How many received bytes wait to be read, found without waiting (ioctlsocket's FIONREAD).
int BytesWaiting(SOCKET s, unsigned long* count);

// Holds back partial segments while a response is being written and lets them go at once when
// released, so that many small sends leave as full segments (TCP_CORK). Does nothing where the
// platform has no such option.
int SetSocketCork(SOCKET s, bool corked);

// POSIX only, for tests: takes a descriptor made elsewhere (a socket pair, say) into the layer.
SOCKET AdoptSocketDescriptor(int descriptor);

} // namespace win
