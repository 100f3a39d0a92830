// What the tests observe of the HTTP service beyond its behaviour: counts that the intake and the
// connection threads keep for nobody else. No unit of the program needs this header but those
// that define what it declares (the platform's own are in platform/Observers.h).
#pragma once

// How often the intake has paused after a failed accept (Intake.cpp).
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
