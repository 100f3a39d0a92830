// The event log: one append-only windows-1251 text file at LogFilePath, opened at every start
// and closed at every stop or failed start. Entries are written whole and one at a time.
//
// Locking rule: LogLock (EventLog.cpp) guards ServerState.LogFile, the stream behind it and the
// line buffer. It is held for the composing and writing of one whole entry (all four pieces of
// a request entry) and by opening and closing, so no entry ever reaches a closed stream: an
// entry written while the log is closed is dropped.
#pragma once

#include "platform/Files.h"

#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <string_view>

// Opens the log for appending in text mode; false (and no log) when the file cannot be opened.
bool OpenLog(const char* path);
// Passes the buffered bytes to the file and closes it; the log is none afterwards.
void CloseLog();

// Whether a file is the log being written right now.
bool IsLogFile(const platform::FileIdentity& file);

// Writes one entry: the date text followed by the message, while the log is open.
void WriteLogEntry(const char* message);

// Exclusive use of the log for one entry of several pieces.
class LogEntryWriter {
  public:
    LogEntryWriter();
    ~LogEntryWriter();
    LogEntryWriter(const LogEntryWriter&) = delete;
    LogEntryWriter& operator=(const LogEntryWriter&) = delete;

    bool IsOpen() const;
    // Appends a text as it is, in one write (a received block of 512 bytes included); text mode
    // makes each LF of it a CR LF on disk, as it does every entry's.
    void AppendLogText(std::string_view text);
    // One piece composed of parts in the line buffer, then written in one write. Parts that
    // would overflow the 511-character line are cut.
    void Compose(std::initializer_list<std::string_view> parts);

  private:
    std::unique_lock<std::mutex> Hold;
};
