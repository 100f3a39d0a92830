// The server's date text, e.g. "Sun, 7 May 2006 9:5:3 GMT": the head of every log entry and
// the value of every response's Date header.
#pragma once

#include "platform/Winsock.h"

// Each call composes its text in a buffer of its own, so callers on many threads share nothing.
inline constexpr int DateTextSize = 128;

struct DateText {
    char Text[DateTextSize];
    int Length;
    const char* c_str() const { return Text; }
};

// Reads the UTC clock once. Where a socket is given the text is also sent on it, in one send and
// without a terminator; the send's result is not examined.
DateText GmtTimestamp(platform::SOCKET socket = platform::InvalidSocket);
