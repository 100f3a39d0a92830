// Every time limit and bound of a connection, each with its reason: how long a client may hold a
// place without use, how long the server waits for what, and how much it holds for whom.
// Whatever a client does, its place comes back within these bounds, so no client can silence the
// server for the others. Below the service the socket layer keeps the timing of its own
// mechanics: a hand-over that waits for room looks at least every second (SendBuffer.cpp), and an
// answer's pace is measured over windows of 5 seconds (Pace, SendBuffer.h).
#pragma once

#include "platform/WinTypes.h"

// The limits that tests shorten to keep the suite fast; nobody else changes them. The server's
// threads read them as they need them.
struct TimeLimits {
    // From a connection's taking into the table to its request's decision (the GET line
    // recognised, or the 400), on the whole request and not on each receive, so a client that
    // sends a byte now and then gains nothing. A browser sends its request line within
    // milliseconds of connecting, and a person typing one by hand (telnet, nc) within some
    // seconds; half a minute leaves room for both. Past it the connection is closed without an
    // answer and without a log entry, as if its client had gone away before asking.
    platform::DWORD RequestMilliseconds = 30000;
    // The longest the answer's sends may move no byte. A reader that takes the answer slowly
    // but steadily is never cut, however long the whole answer takes; a client that has
    // stopped reading (a program that hangs, a phone gone from the network) is treated as
    // gone after a minute, time enough for a network to recover from a passing outage.
    platform::DWORD SendStallMilliseconds = 60000;
    // Only when every place is taken and a newcomer waits: a connection whose request has not
    // come this long after its taking may be cut for it. A client that connected just now is
    // still sending, and a burst of honest clients must all be served.
    platform::DWORD RequestGraceMilliseconds = 1000;
    // Likewise, for an answer whose sends have moved no byte this long: past a lost segment's
    // retransmission or two, and short enough that the newcomer waits seconds, not minutes.
    platform::DWORD StallGraceMilliseconds = 5000;
    // A connection that has sent nothing takes no place and no thread until its first bytes
    // come, for this long at most: then it takes its place all the same, and the request's own
    // limit runs from there. As long as a request may take once it has a place: a person who
    // connects by hand and types the request loses nothing by it.
    platform::DWORD FirstBytesMilliseconds = 30000;
    // Only where one client address holds more than half the places while another's
    // connections wait: an answer of that address that has moved fewer bytes than this a second
    // lately may be cut for them. Slower than any honest reader on a working network (a dial-up
    // modem moves some 5,000), and faster than what a client that holds places by reading a few
    // bytes now and then can keep up for a hundred connections without being a real load.
    platform::DWORD SlowAnswerBytesPerSecond = 4096;
    // A connection thread parked this long with nothing to do ends, while more than
    // IdleThreadsKept are parked: the threads follow the load, and a burst's threads are gone
    // some seconds after it, while a steady load makes and ends none.
    platform::DWORD IdleThreadMilliseconds = 10000;
};

TimeLimits CurrentTimeLimits();
void SetTimeLimits(const TimeLimits& limits);

// After an answer, the drain waits this long in all for the client's bytes and end, and drops
// this many bytes at most (ConnectionHandler.cpp): a client normally ends its side at once, and
// one that goes on sending, however slowly, or never ends, holds its place no longer. It is also
// how long a receive of a request that keeps coming waits at most: a connection's first receive
// sets it as the socket's time limit, and the drain keeps it, so a request that comes at once
// sets it once.
inline constexpr platform::DWORD DrainMilliseconds = 2000;
inline constexpr int DrainBytes = 64 * 1024;

// Connections held without a place at most while every place is taken: ten times the table,
// enough for a thousand clients at once. Beyond it the system's queue holds the rest.
inline constexpr int RoomSize = 1000;
// While connections wait with every place taken, the intake waits this long at most for a slot
// to be freed before it looks again at the listener, at the connections without bytes, and at
// what it could cut: an answer may stall, and a request pass its grace, at any moment, and
// neither tells.
inline constexpr platform::DWORD OverloadLookMilliseconds = 50;
// An accept that fails for lack of what the system gives (descriptors, buffers, memory) fails
// again at once if tried at once: the intake waits this long before the next try, or less if a
// stop comes.
inline constexpr platform::DWORD AcceptRetryMilliseconds = 100;

// Parked connection threads that wait however long it takes: an idle server keeps a handful,
// which cost nothing while they wait.
inline constexpr int IdleThreadsKept = 4;
// How long the stop waits for each parked thread to end, and for the intake's thread to close
// the listener: they end at once, and the bound keeps a fault from freezing the window.
inline constexpr platform::DWORD StopWaitMilliseconds = 5000;
