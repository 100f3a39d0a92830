// The table of open connections: a slot for each, the lock that guards them, the beginning and
// the end of a connection on its thread, and the stop's reach to every connection and to the
// listener. The intake fills the slots and makes room in them (Intake.h).
//
// Who owns which socket, and so alone closes it (the rule: platform/Winsock.h): a connection's
// socket is the thread's that serves it; the listener, and the connections the intake holds
// without a place, are the thread's that holds the intake, which also closes a connection no
// thread could be had for. Every other thread only interrupts a socket, under the lock, while
// the table (or ServerState.ListenSocket) still holds it.
//
// Locking rule: ConnectionTableLock guards every slot's InUse, HandlerThread, TakenAt,
// ClientAddress and ClientSocket, ServerState.ListenSocket once the intake runs, and the clearing
// of AcceptLoopRunning. The intake fills a slot, and cuts one to make room, under it; a
// connection's thread takes its socket out of its slot under it before it closes the socket, and
// frees the slot under it once the socket is closed; the stop interrupts every socket in the
// table and the listener under it. So an interrupt never reaches a socket that has been closed
// (and whose number the system may have given to another since), and a connection is either
// reached by the stop or refused by the intake, never missed.
#pragma once

#include "platform/SendBuffer.h"
#include "platform/WinTypes.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

// Where a connection stands: waiting for its request, answering it (from the request's
// decision on), or cut by the intake to make room for a newcomer.
enum class ConnectionPhase : std::uint8_t { Receiving, Answering, Cut };

// One connection that has a place. Fields guarded by ConnectionTableLock are named in the rule
// above; the intake sets all of them as it fills the slot.
struct ConnectionSlot {
    // 1 from the intake's filling until the connection thread has answered. Nothing in the
    // program decides by it: it is the slot's own record of a connection still to be answered,
    // for a person looking at the table in a debugger and for the tests, which check that every
    // way through the connection thread clears it.
    std::atomic<std::uint8_t> Active{0};
    // The connection's socket, until its owner takes it out to close it.
    platform::SOCKET ClientSocket = platform::InvalidSocket;
    // The connection's send buffer, from BeginConnection to EndConnection: its thread's alone,
    // but for how long its sends have waited and how fast they move (StalledFor, Pace), which
    // the intake asks under ConnectionTableLock.
    platform::SendBuffer Sends;
    // The connection thread's handle, released by whoever finds it recorded when the slot is
    // freed or the server stops.
    platform::HANDLE HandlerThread = nullptr;
    // The slot is taken, from the intake's filling until its connection thread has ended.
    bool InUse = false;
    // When the connection was taken into the table (platform::SteadyMilliseconds): the request's
    // time limit counts from here.
    std::int64_t TakenAt = 0;
    // The client's IPv4 address, in network order, by which the places are shared among clients
    // (Intake.h).
    std::uint32_t ClientAddress = 0;
    // The thread that took the connection, which serves it too (checked where it begins to, for
    // the tests).
    std::thread::id TakenBy;
    // Receiving from the filling on. Its connection thread alone moves it to Answering, and the
    // intake alone to Cut; each move is one exchange from the phase it leaves, so a connection
    // is either answered or cut while it waits for its request, never both.
    std::atomic<ConnectionPhase> Phase{ConnectionPhase::Receiving};
};

inline constexpr int ConnectionTableSize = 100;

// Every slot free at program start; neither cleared nor shrunk at a stop or a start.
extern ConnectionSlot ConnectionTable[ConnectionTableSize];
// See the locking rule above.
extern std::mutex ConnectionTableLock;
// Notified when a slot is freed and when the server stops.
extern std::condition_variable SlotFreed;

// Under ConnectionTableLock: a free slot, or none.
ConnectionSlot* FindFreeSlot();
// Whether the server is stopping: AcceptLoopRunning is clear.
bool ServerStopping();

// For the intake's thread, with a connection in hand that no thread can serve (none could be
// made to take the intake): closes it unanswered and frees its slot.
void CloseUnanswered(ConnectionSlot* slot);

// For StopServer: releases the thread handle and interrupts the socket of every slot in use,
// interrupts the listener, and clears AcceptLoopRunning, in one step. Every connection ends at
// once for its client; the threads close their sockets as they end.
void InterruptAllConnections();
// For a failed start: clears AcceptLoopRunning (no connection of the start's is open).
void ClearAcceptLoopRunning();
// For the intake's thread as the intake ends: closes the listener, taking it out of
// ServerState.ListenSocket first.
void CloseListener(platform::SOCKET listener);

// The beginning of a connection, on the thread that serves it: raises ActiveConnectionCount, and
// the connection's sends are collected in its buffer from now on, a hand-over of them failing
// once it has moved nothing for sendStall milliseconds. EndConnection ends both.
void BeginConnection(ConnectionSlot* slot, platform::DWORD sendStall);

// For a connection thread, once it has decided its request: the connection is answered from
// now on, and cut for a newcomer only should its answer stall. False when it was cut while it
// waited for its request: it ends unanswered.
bool BeginAnswer(ConnectionSlot* slot);

// The end of a connection, on its thread: takes the socket out of the slot and closes it (which
// frees the send buffer), then frees the slot (releasing a recorded thread handle) and lowers
// ActiveConnectionCount.
void EndConnection(ConnectionSlot* slot);
