// Stand-in for the Windows Sockets calls the server makes: one thin wrapper per operation, which
// gives the system's outcome in Windows' terms and owns nothing.
//
// The rule of every socket: it has one owner, the thread that uses it and closes it. No other
// thread closes it: to end the calls its owner is blocked in, another thread interrupts it
// (InterruptSocket), and the owner closes it then. Whoever interrupts a socket must know that
// its owner has not closed it yet, or the interrupt could reach a socket that the system has
// given the number since (the server's owners: http/ConnectionTable.h).
#pragma once

#include "platform/WinTypes.h"

#include <cstdint>

namespace platform {

inline constexpr int SocketError = -1; // what the calls but socket() and accept() give on failure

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

int WSAStartup(WORD versionRequested); // 0: started
int WSACleanup(); // undoes one startup that succeeded; fails when there is none

SOCKET socket(AddressFamily af, SocketType type, int protocol);
std::uint32_t inet_addr(const char* text); // all ones for text it cannot parse
std::uint16_t htons(std::uint16_t hostShort);
// Refuses the all-ones address 255.255.255.255, which inet_addr gives for text it cannot parse.
int bind(SOCKET s, const SocketAddressIn* name, int nameLength);
int listen(SOCKET s, int backlog);
// The backlog that asks listen for the system's own maximum: Windows' SOMAXCONN, which Linux
// cuts down to its own (net.core.somaxconn) as it does any larger backlog.
inline constexpr int ListenBacklogMaximum = 0x7FFFFFFF;
// Fills in the peer's address when address is given and *addressLength is at least 16.
SOCKET accept(SOCKET s, SocketAddressIn* address, int* addressLength);
// send() never ends the process (no SIGPIPE). The sends of a thread that collects for its socket
// (CollectSends, SendBuffer.h) go into a buffer and reach the system in large writes: when the
// buffer is full, and before the thread's own recv, shutdown or closesocket of the socket, so
// every byte leaves in the order it was sent. A failure to hand bytes over surfaces at the next
// send that reaches the system, at the recv or at the shutdown, not at the send that collected
// them (the closesocket hands them on without a word); from then on every send, recv and
// shutdown of the socket fails at once. Other sends hand their whole block over, or fail.
int recv(SOCKET s, char* buffer, int length, int flags);
int send(SOCKET s, const char* buffer, int length, int flags);
int closesocket(SOCKET s);
int shutdown(SOCKET s, ShutdownHow how);

// Why the calling thread's latest failed accept or recv failed, by Windows' own numbers (the
// WSAE codes); the other calls leave it as it is.
int WSAGetLastError();
// The failures the server tells apart. Plain names: some files also include the system's
// headers, whose WSAE names are macros.
enum : int {
    ErrorInterrupted = 10004,       // WSAEINTR: the socket was interrupted under the call
    ErrorInvalid = 10022,           // WSAEINVAL: any failure not named here
    ErrorTooManySockets = 10024,    // WSAEMFILE: no descriptors left
    ErrorConnectionAborted = 10053, // WSAECONNABORTED: a connection failed before it was taken
    ErrorConnectionReset = 10054,   // WSAECONNRESET: its client reset it before it was taken
    ErrorNoBuffers = 10055,         // WSAENOBUFS: no buffer space or memory left
    ErrorTimedOut = 10060,          // WSAETIMEDOUT: a receive's time ran out
};

// For a thread other than the socket's owner: makes every call on the socket fail at once,
// those blocked in it now and those made later, however soon, and ends the connection for its
// peer; the socket stays open until its owner closes it.
void InterruptSocket(SOCKET s);

// A recv on this socket waits no longer than this (0: for ever) and then fails.
int SetReceiveTimeout(SOCKET s, DWORD milliseconds);

// The one ioctlsocket command the server gives: FIONREAD, how many received bytes wait to be
// read. Any thread may ask, while the socket is open.
enum class IoctlCommand { BytesReadable };
int ioctlsocket(SOCKET s, IoctlCommand command, unsigned long* argument);

// Where the system can hold a listener's connection that has sent nothing until its first bytes
// come (Linux's TCP_DEFER_ACCEPT), asks it to, for about `milliseconds` at most, after which the
// connection is accepted all the same; an accept then gives connections that have sent their
// first bytes, or waited that long. False where the system cannot (Windows): the caller then
// waits for the first bytes itself (WaitForArrivals).
bool DeferAcceptUntilBytes(SOCKET listener, DWORD milliseconds);

// For the listener's owner: waits until the listener has a connection to accept (where
// watchListener), or one of the `count` sockets has bytes, or its end, to be read; for at most
// `milliseconds` (0: only looks). Sets listenerReady and readable[i] for what is ready, and gives
// how many are (0: the time ran out); SocketError where the listener was interrupted or the
// wait failed.
int WaitForArrivals(SOCKET listener, bool watchListener, const SOCKET* sockets, int count,
                    bool* readable, DWORD milliseconds, bool& listenerReady);

struct ReadStream; // Files.h
// Sends the rest of the file open on the stream (up to the size found at its opening) on the
// socket, as send() does its bytes: after what was sent before, collected where the thread
// collects. The bytes go from the file to the connection with no copy in the program where the
// system offers that (Linux), else in large reads. The bytes sent, fewer than the rest when the
// file ended first (it was cut since its opening); SocketError when the hand-over failed.
std::int64_t SendFileBody(SOCKET s, ReadStream& file);

} // namespace platform
