// The one list of what a platform provides under the platform layer: native calls, each a plain
// system call (or a few) that reports its outcome in one form, on which the layer's shared files
// (Winsock.cpp, SendBuffer.cpp, Threads.cpp, Files.cpp, SystemTime.cpp, Diagnostics.cpp) build the
// promises of the interface headers; and, at its end, the few things of the interface that are
// the platform's whole. A platform's *_<platform>.cpp files define these and nothing else.
// Nothing above the platform layer includes this header.
#pragma once

#include "platform/Files.h"
#include "platform/SystemTime.h"
#include "platform/WinTypes.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::native {

// ---- Sockets: the system's own (a descriptor, or on Windows the address of a record holding
// the system's socket and what its blocked calls wait on: Winsock_win32.cpp). Failures are
// InvalidSocket, -1 or false; the error numbers are Windows' (Winsock.h).

bool StartSockets(); // the platform's socket library, version 2.2 where it has versions
void CleanupSockets();
SOCKET OpenStreamSocket();                    // IPv4 TCP, not inherited by programs started later
std::uint32_t ParseAddress(const char* text); // dotted IPv4 text; all ones when not parsed
bool Bind(SOCKET s, std::uint32_t address, std::uint16_t port); // both in network order
bool Listen(SOCKET s, int backlog);
// Address and port in network order; on failure, error is why.
SOCKET Accept(SOCKET s, std::uint32_t& address, std::uint16_t& port, int& error);
// The count, 0 at the peer's end, -1 failed, and error says why then (ErrorTimedOut where the
// receive's time ran out).
int Receive(SOCKET s, char* buffer, int length, int& error);
// A wait of the socket calls that has no bound (Windows' INFINITE).
inline constexpr DWORD NoTimeLimit = 0xFFFFFFFF;
// Hands bytes to the system, waiting for room for at most `milliseconds` in all: the count
// handed over, all of them unless the time ran out first (then possibly 0); -1 failed.
int Send(SOCKET s, const char* bytes, int length, DWORD milliseconds);
// See DeferAcceptUntilBytes (Winsock.h).
bool DeferAccept(SOCKET listener, DWORD milliseconds);
// See WaitForArrivals (Winsock.h): -1 where the listener was interrupted or the wait failed.
int WaitReadable(SOCKET listener, bool watchListener, const SOCKET* sockets, int count,
                 bool* readable, DWORD milliseconds, bool& listenerReady);
// How many received bytes wait to be read (FIONREAD); -1 failed.
long BytesReadable(SOCKET s);
bool ShutdownSending(SOCKET s);
bool SetReceiveTimeout(SOCKET s, DWORD milliseconds);
// See InterruptSocket (Winsock.h): there is no moment between a caller's decision to call and
// the call's wait in which an interrupt is missed.
void Interrupt(SOCKET s);
void Close(SOCKET s);
// A socket made outside the layer, given as the platform's own number, as a SOCKET.
SOCKET Adopt(std::intptr_t platformSocket);

// ---- Threads

// Starts RunThread(argument) on a new thread that nobody joins. stackSize 0: the platform's
// choice for this program's threads.
bool StartThread(void* argument, std::size_t stackSize);
// The body of every thread, given by the shared layer (Threads.cpp).
void RunThread(void* argument);

// ---- Files. A File is the platform's own handle or descriptor.

// The current directory as name text (FileNames.h), whatever its length; empty when it cannot be
// obtained.
std::string CurrentDirectory();

using File = std::intptr_t;
inline constexpr File NoFile = -1;

// Opens a regular file for reading, letting other readers and writers in; without blocking,
// and without touching what is not a regular file beyond the opening itself. NoFile for
// anything else, with notRegular set when the path opened but is no regular file.
File OpenRegularFile(const char* path, std::int64_t& size, FileIdentity& identity,
                     bool& notRegular);
// Opens a regular file for appending, creating it when missing, never truncating; every write
// lands at the file's end as it is at that moment. Never blocks; NoFile for anything that is
// not a regular file.
File OpenAppendFile(const char* path, FileIdentity& identity);
int Read(File file, char* buffer, int count); // the count, 0 at the end, -1 failed
bool WriteAll(File file, const char* bytes, std::size_t count);
void CloseFile(File file);
// Whether two open files whose volume and 64-bit number agree have the same full id, where the
// system numbers files by more bits (128 on ReFS); true where it has no more than the 64-bit one.
bool SameFullFileId(File a, File b);

// Whether the system hands a file's bytes to a socket itself, with no copy in the program
// (SendFile): Linux's sendfile. Elsewhere a file's body is read into the send buffer.
extern const bool SendsFilesToSockets;
// Where SendsFilesToSockets: holds back partial segments of the socket's bytes while corked, so
// that a header and the body after it leave in full segments; uncorked, what is held back goes.
bool Cork(SOCKET s, bool corked);
// Hands the file's next count bytes, from its current offset, to the socket, waiting for room
// for at most `milliseconds`: the count handed over, fewer when the time ran out or the file
// ended first (ended is set then), -1 failed. Only where SendsFilesToSockets.
int SendFile(SOCKET s, File file, int count, DWORD milliseconds, bool& ended);

// ---- Clock

void ReadSystemClock(SYSTEMTIME& time); // the current time in UTC

// ---- Reports of the program's own faults

// Passes a report, already written to the standard error, to where the platform's tools look
// for a program's messages besides: on Windows, whose programs with a window have no standard
// error, a debugger or DebugView (OutputDebugStringA); nowhere more on Linux.
void ReportToDebugger(const char* text);

// ---- What a platform defines whole, declared with the interface it belongs to: the members of
// Event (Threads.h: a futex on Linux, an event object on Windows), NameTextFromRequest
// (FileNames.h), CountLostReadiness and LostReadinessCount (Observers.h); and on Windows the
// conversions of name text that its files share (Wide_win32.h).

} // namespace platform::native
