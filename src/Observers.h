// What the tests observe of the program beyond its behaviour: counts that the program keeps for
// nobody else, and a way to bring a socket made elsewhere into the socket layer. No unit of the
// program needs this header but those that define what it declares.
#pragma once

#include "platform/Winsock.h"

#include <cstdint>

// How often the accept loop has paused after a failed accept (Intake.cpp).
int AcceptLoopPauseCount();
// The most places the intake has made at once, in one look at the table, since the last time
// this was asked (Intake.cpp).
int TakeMostPlacesMadeAtOnce();
// How many accepted connections wait without a place right now (Intake.cpp).
int ConnectionsWithoutPlace();

// The connection threads parked for the intake, and the threads running, taken at one moment
// (ConnectionThreads.cpp).
struct SpareThreads {
    int Parked;  // threads waiting to be handed the intake
    int Running; // platform::RunningThreadCount()
};
SpareThreads SpareConnectionThreads();

// Since the last time this was asked: how often the intake was handed from one thread to
// another, and how many connections were served by a thread other than the one that took them
// from the intake (ConnectionThreads.cpp).
struct IntakeCounts {
    int HandedOver;
    int ServedElsewhere;
};
IntakeCounts TakeIntakeCounts();

// How many connections hold their send buffer's memory right now (SendBuffer.cpp).
int SendBuffersInUse();

// How many reports of a socket's readiness the platform has lost so far: waits that ran out
// their time although their call could have gone on. 0 where calls wait inside the system
// (Winsock_<platform>.cpp).
long LostReadinessCount();

// A socket made outside the layer, given as the platform's own number, as a SOCKET of the
// layer (Winsock.cpp).
platform::SOCKET AdoptNativeSocket(std::intptr_t platformSocket);
