// The server's shared records: the five settings taken from the window, and the state of a
// running server. Each field says who writes it, who reads it, and what guards it; the table of
// connections is the HTTP service's, beside its lock (http/ConnectionTable.h).
#pragma once

#include "platform/Diagnostics.h"
#include "platform/Files.h"
#include "platform/WinTypes.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <shared_mutex>
#include <string_view>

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

struct TServerState {
    // The open log, or none: opened, written and closed only by the event log's unit, under
    // its own lock (log/EventLog.cpp).
    platform::TextAppendStream* LogFile = nullptr;
    // The listening socket. The window thread makes it and closes it again when the start
    // fails; once the intake runs, it is the intake's (its owner: http/ConnectionTable.h), and
    // guarded by ConnectionTableLock.
    platform::SOCKET ListenSocket = platform::InvalidSocket;
    platform::HANDLE AcceptThread = nullptr; // window thread only: the first connection thread's;
                                             // set: the server runs
    std::atomic<std::uint8_t> AcceptLoopRunning{0};     // cleared under ConnectionTableLock
    std::atomic<std::int32_t> ActiveConnectionCount{0}; // connection threads serving a connection
};

extern TServerState ServerState;
