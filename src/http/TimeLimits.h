// How long a connection may hold its place without use: the bounds on a client that never
// finishes asking or never takes its answer, the graces after which a connection may be cut to
// make room for a newcomer when every place is taken, and the pace below which an answer counts
// as holding its place for the fair share. Whatever a client does, its place
// comes back within these bounds, so no client can silence the server for the others.
#pragma once

#include "platform/WinTypes.h"

#include <cstdint>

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
};

// How long the drain after an answer waits in all for the client's bytes and end. Also how long a
// receive of a request that keeps coming waits at most: every connection starts with it as its
// receive time limit, taken from the listener's.
inline constexpr platform::DWORD DrainMilliseconds = 2000;

// The clock the limits count on: steady, in milliseconds.
std::int64_t LimitClock();

// The limits in force. They are read by the accept and connection threads as they need them,
// and changed by nobody but tests, which shorten them to keep the suite fast.
TimeLimits CurrentTimeLimits();
void SetTimeLimits(const TimeLimits& limits);
