// Where connections come in: the intake, which accepts and gives each connection its place in
// the table of 100, and shares the places fairly among client addresses when they run short.
// One thread at a time runs it (ConnectionThreads.h).
#pragma once

#include "http/ConnectionTable.h"
#include "platform/WinTypes.h"

// For OpenListener, before the listener listens: the system holds connections that have sent
// nothing until their first bytes come where it can; elsewhere the intake waits for them.
void PrepareIntake(platform::SOCKET listener);

// For the thread holding the intake: the next connection, filled into its slot with Active set
// and a handle of `server` (the thread that will serve it) recorded; none once the server
// stops, when every connection the intake still held without a place is closed.
//
// A connection takes a place once its first bytes have come (or it has waited for them
// FirstBytesMilliseconds, TimeLimits.h). While every place is taken, the connections that wait
// are held here, up to a thousand, and places are made for them at once, as many as wait:
//  - a free place goes to the waiting connection whose client address holds the fewest places,
//    the one that has waited longest among them;
//  - a place is made from the address that holds the most places where a connection of another
//    address waits: its connection that has held its place longest without use, past its grace
//    (a request that has not come, an answer that moves nothing), and where it has none and
//    holds more than half the places, its answer that has moved the fewest bytes lately;
//  - otherwise from whichever connection has held its place longest without use, past its
//    grace. A connection whose answer moves is cut only by the fair share.
// So while others wait one address holds at most half the places, and alone it keeps them all.
ConnectionSlot* NextConnection(platform::SOCKET listener, platform::HANDLE server);
