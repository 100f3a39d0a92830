// Stand-in for the Windows Sockets calls the server makes: one wrapper per operation, with the
// results and effects the server relies on, whatever the platform underneath.
//
// Promises beyond the plain system calls:
//  - closesocket() makes an accept, recv or send that another thread is blocked in on that
//    socket fail at once, and a handle that has been closed never reaches a socket the system
//    has since handed out again under the same number (handles carry a generation; see
//    Winsock.cpp). Closing a closed handle fails harmlessly.
//  - send() never ends the process (no SIGPIPE). On a connection of the layer's own it succeeds
//    once its bytes are collected: the connection hands what it has collected to the system in
//    large writes, when its buffer is full and before its own recv, shutdown or closesocket, so
//    every byte leaves in the order it was sent. A failure to hand bytes over surfaces at the
//    next send that reaches the system, at the connection's own recv or at its shutdown, not
//    at the send that collected them (the connection's own closesocket hands them on without a
//    word); from then on every send, recv and shutdown of the connection fails at once. A
//    closesocket from another thread drops what is collected. A socket adopted from outside
//    does not collect: each send hands its whole block over, or fails.
//  - bind() refuses the all-ones address 255.255.255.255, which inet_addr gives for text it
//    cannot parse.
#pragma once

#include "platform/WinTypes.h"

#include <cstdint>

namespace win {

// A handle of the socket layer: an entry of its table and that entry's generation. 0 is never
// a socket.
using SOCKET = std::uint64_t;
inline constexpr SOCKET InvalidSocket = ~SOCKET{0}; // what socket() and accept() give on failure
inline constexpr int SocketError = -1;              // what the other calls give on failure

// The values the server passes, named here; each platform maps them to its own.
enum class AddressFamily : std::uint16_t { Inet = 2 }; // IPv4, with Windows' number
enum class SocketType { Stream };
enum class ShutdownHow { Send }; // no more sends: the peer sees the end of the stream

// The IPv4 socket address record: 16 bytes as Windows lays it out, port and address in
// network byte order.
struct SocketAddressIn {
    AddressFamily Family = AddressFamily::Inet;
    std::uint16_t Port = 0;
    std::uint32_t Address = 0;
    std::uint8_t Zero[8] = {};
};
static_assert(sizeof(SocketAddressIn) == 16);

// What WSAStartup fills in; the sizes are Windows' own, NUL included.
struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[256 + 1];
    char szSystemStatus[128 + 1];
};

int WSAStartup(WORD versionRequested, WSADATA* data); // 0: started
int WSACleanup(); // undoes one startup that succeeded; fails when there is none

SOCKET socket(AddressFamily af, SocketType type, int protocol);
std::uint32_t inet_addr(const char* text); // all ones for text it cannot parse
std::uint16_t htons(std::uint16_t hostShort);
int bind(SOCKET s, const SocketAddressIn* name, int nameLength);
int listen(SOCKET s, int backlog);
// The backlog that asks listen for the system's own maximum: Windows' SOMAXCONN, which Linux
// cuts down to its own (net.core.somaxconn) as it does any larger backlog.
inline constexpr int ListenBacklogMaximum = 0x7FFFFFFF;
// Fills in the peer's address when address is given and *addressLength is at least 16.
SOCKET accept(SOCKET s, SocketAddressIn* address, int* addressLength);
int recv(SOCKET s, char* buffer, int length, int flags);
int send(SOCKET s, const char* buffer, int length, int flags);
int closesocket(SOCKET s);
int shutdown(SOCKET s, ShutdownHow how);

// Why the calling thread's latest failed accept failed, by Windows' own numbers (the WSAE
// codes); the other calls leave it as it is.
int WSAGetLastError();
// The failures the server tells apart. Plain names: some files also include the system's
// headers, whose WSAE names are macros.
enum : int {
    ErrorInterrupted = 10004,       // WSAEINTR: the socket was closed under the call
    ErrorInvalid = 10022,           // WSAEINVAL: any failure not named here
    ErrorTooManySockets = 10024,    // WSAEMFILE: no descriptors left
    ErrorNotSocket = 10038,         // WSAENOTSOCK: a closed or stale handle
    ErrorConnectionAborted = 10053, // WSAECONNABORTED: a connection failed before it was taken
    ErrorConnectionReset = 10054,   // WSAECONNRESET: its client reset it before it was taken
    ErrorNoBuffers = 10055,         // WSAENOBUFS: no buffer space or memory left
};

// A recv on this socket waits no longer than this (0: for ever) and then fails.
int SetReceiveTimeout(SOCKET s, DWORD milliseconds);
// A send on this socket (or the hand-over of what it collected) fails once it has moved no
// byte for this long (0: it waits for ever); a peer that takes the bytes slowly is never cut.
int SetSendTimeout(SOCKET s, DWORD milliseconds);
// How long the socket's sends have been waiting for room with no byte moved, in milliseconds;
// 0 while they wait for nothing. Any thread may ask.
DWORD SendStalledFor(SOCKET s);

// The one ioctlsocket command the server gives: FIONREAD, how many received bytes wait to be
// read. Any thread may ask.
enum class IoctlCommand { BytesReadable };
int ioctlsocket(SOCKET s, IoctlCommand command, unsigned long* argument);
// For tests: takes a socket made outside the layer (one end of a pair, say), given as the
// platform's own number, into the layer. Its sends go to the system one by one, as made.
SOCKET AdoptNativeSocket(std::intptr_t native);
// For tests: how many calls are in flight on a handle right now (0 for a closed one).
int CallsInFlight(SOCKET s);
// For tests: how many connections hold a send buffer right now.
int SendBuffersInUse();

} // namespace win
