// The server's shared records: the five settings taken from the window, and the state of a
// running server. Each field says who writes it, who reads it, and what guards it.
#pragma once

#include "platform/Files.h"
#include "platform/Threads.h"
#include "platform/Winsock.h"

#include <atomic>
#include <cstdint>
#include <shared_mutex>

// Capacities of the settings, NUL included.
inline constexpr int RootDirectorySize = 520;
inline constexpr int LogFilePathSize = 520;
inline constexpr int IndexFileNameSize = 260;
inline constexpr int ListenAddressSize = 25;

struct TServerSettings {
    char RootDirectory[RootDirectorySize]; // guarded by SettingsLock
    char LogFilePath[LogFilePathSize];     // window thread only
    char IndexFileName[IndexFileNameSize]; // guarded by SettingsLock
    char ListenAddress[ListenAddressSize]; // window thread only: dotted IPv4 text
    std::uint16_t ListenPort;              // window thread only
};

// Written on the window thread only; connection threads read RootDirectory and IndexFileName.
extern TServerSettings ServerSettings;
// Locking rule: the window thread holds SettingsLock exclusively while it writes
// RootDirectory or IndexFileName; a connection thread holds it shared while it reads them.
// Nobody holds it while doing anything else.
extern std::shared_mutex SettingsLock;

// Where a connection stands: waiting for its request, answering it (from the request's
// decision on), or cut by the accept loop to make room for a newcomer (ConnectionTable.h).
enum class ConnectionPhase : std::uint8_t { Receiving, Answering, Cut };

// One accepted connection.
struct ConnectionSlot {
    // 1 from the accept loop's filling until the connection thread has answered. Nothing in the
    // program decides by it: the receive loop ends with its answer, and a connection ends with
    // the closing of ClientSocket. It is kept as the slot's own record of a connection still
    // to be answered, for a person looking at the table in a debugger and for the tests, which
    // check that every way through the connection thread clears it.
    std::atomic<std::uint8_t> Active{0};
    // Whoever closes the socket (the connection thread at its end, or StopServer) first
    // exchanges it for InvalidSocket, so it is closed exactly once.
    std::atomic<win::SOCKET> ClientSocket{win::InvalidSocket};
    // Guarded by ConnectionTableLock: the connection thread's handle, released by whoever
    // finds it recorded when the slot is given up or the server stops.
    win::HANDLE HandlerThread = nullptr;
    // Guarded by ConnectionTableLock: the slot is taken, from the accept loop's filling until
    // its connection thread has ended.
    bool InUse = false;
    // Set by the accept loop as it fills the slot, under ConnectionTableLock, and only read
    // until the slot is given up: when the connection was taken into the table (LimitClock of
    // TimeLimits.h). The request's time limit counts from here.
    std::int64_t TakenAt = 0;
    // Receiving from the filling on. Its connection thread alone moves it to Answering, and the
    // accept loop alone to Cut; each move is one exchange from the phase it leaves, so a
    // connection is either answered or cut while it waits for its request, never both.
    std::atomic<ConnectionPhase> Phase{ConnectionPhase::Receiving};
};

inline constexpr int ConnectionTableSize = 100;

struct TServerState {
    win::TextAppendStream* LogFile = nullptr;       // the open log, or none; guarded by LogLock
    win::SOCKET ListenSocket = win::InvalidSocket;  // written by the window thread before the
                                                    // accept thread starts; read by it
    win::HANDLE AcceptThread = nullptr;             // window thread only; set: server runs
    std::atomic<std::uint8_t> AcceptLoopRunning{0}; // cleared under ConnectionTableLock
    ConnectionSlot ConnectionTable[ConnectionTableSize]; // see ConnectionSlot
    std::atomic<std::int32_t> ActiveConnectionCount{0};  // connection threads running
};

extern TServerState ServerState;
