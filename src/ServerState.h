// The server's shared records: the five settings taken from the window, and the state of a
// running server. Each field says who writes it, who reads it, and what guards it.
#pragma once

#include "platform/Diagnostics.h"
#include "platform/Files.h"
#include "platform/SendBuffer.h"
#include "platform/Threads.h"
#include "platform/Winsock.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <shared_mutex>
#include <string_view>
#include <thread>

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

// For the window thread (and the tests): writes RootDirectory and IndexFileName together, under
// SettingsLock, so that a connection thread reads a new root with its new index file, never
// one with the other's old value. The texts fit their settings (the window's fields take no
// more): a text is never cut to fit, where it could name another file.
void SetServedFiles(std::string_view root, std::string_view index);

// Writes a setting. The text fits it (the window's fields hold no more than their settings
// take), so a text that does not fit is a fault of the program: it is never cut to fit, where
// it could name another file.
template <std::size_t N> void CopySetting(char (&setting)[N], std::string_view text) {
    QOR_ASSERT(text.size() < N);
    std::memcpy(setting, text.data(), text.size());
    setting[text.size()] = '\0';
}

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
    // The connection's socket, owned by the thread that serves it, which alone uses and closes
    // it (EndConnection); where no thread could be had for it, the intake's thread closes it
    // unanswered instead (ConnectionTable.h). Set by the intake as it fills the slot and taken
    // out by the connection's thread before it closes it, both under ConnectionTableLock, under
    // which the stop and the intake reach it while the slot holds it, only to interrupt it or to
    // ask how many bytes wait on it.
    platform::SOCKET ClientSocket = platform::InvalidSocket;
    // The connection's send buffer: its connection thread's alone, but for how long its sends
    // have waited (StalledFor), which the accept loop asks under ConnectionTableLock.
    platform::SendBuffer Sends;
    // Guarded by ConnectionTableLock: the connection thread's handle, released by whoever
    // finds it recorded when the slot is given up or the server stops.
    platform::HANDLE HandlerThread = nullptr;
    // Guarded by ConnectionTableLock: the slot is taken, from the accept loop's filling until
    // its connection thread has ended.
    bool InUse = false;
    // Set by the accept loop as it fills the slot, under ConnectionTableLock, and only read
    // until the slot is given up: when the connection was taken into the table (LimitClock of
    // TimeLimits.h). The request's time limit counts from here.
    std::int64_t TakenAt = 0;
    // Set by the accept loop as it fills the slot, under ConnectionTableLock, and only read
    // until the slot is given up: the client's IPv4 address, in network order, by which the
    // places are shared among clients (Intake.h).
    std::uint32_t ClientAddress = 0;
    // Set by the intake as it fills the slot: the thread that took the connection, which serves
    // it too (checked where it begins to, for the tests).
    std::thread::id TakenBy;
    // Receiving from the filling on. Its connection thread alone moves it to Answering, and the
    // accept loop alone to Cut; each move is one exchange from the phase it leaves, so a
    // connection is either answered or cut while it waits for its request, never both.
    std::atomic<ConnectionPhase> Phase{ConnectionPhase::Receiving};
};

inline constexpr int ConnectionTableSize = 100;

struct TServerState {
    // The open log, or none: opened, written and closed only by the event log's unit, under
    // its own lock (log/EventLog.cpp).
    platform::TextAppendStream* LogFile = nullptr;
    // The listening socket. The window thread makes it and closes it again when the start
    // fails; once the first connection thread has started, the intake owns it, and the thread
    // holding the intake closes it as the intake ends, taking it out under ConnectionTableLock,
    // under which the stop interrupts it.
    platform::SOCKET ListenSocket = platform::InvalidSocket;
    platform::HANDLE AcceptThread = nullptr; // window thread only: the first connection thread's;
                                             // set: the server runs
    std::atomic<std::uint8_t> AcceptLoopRunning{0};      // cleared under ConnectionTableLock
    ConnectionSlot ConnectionTable[ConnectionTableSize]; // see ConnectionSlot
    std::atomic<std::int32_t> ActiveConnectionCount{0};  // connection threads running
};

extern TServerState ServerState;
