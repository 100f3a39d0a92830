// What the tests observe of the platform layer beyond its behaviour, and the one check of theirs
// that costs time where it runs, switched on only where a test asks for it. No unit of the
// program needs this header but those that define what it declares.
#pragma once

#include "platform/WinTypes.h"

#include <cstdint>

namespace platform {

// How many connections hold their send buffer's memory right now (SendBuffer.cpp).
int SendBuffersInUse();

// From now on a receive whose time ran out with bytes there after all waits a moment for the
// report of their readiness, and counts the report as lost where it never comes: the proof that
// no wait of the socket layer sleeps through a report. The program itself never waits for that.
// Nothing to count where calls wait inside the system (Winsock_<platform>.cpp).
void CountLostReadiness();
// How many reports of a socket's readiness have been lost since the count was switched on.
long LostReadinessCount();

// A socket made outside the layer, given as the platform's own number, as a SOCKET of the layer
// (Winsock.cpp).
SOCKET AdoptNativeSocket(std::intptr_t platformSocket);

} // namespace platform
