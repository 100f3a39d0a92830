// The event log's stream, line buffer and writers.
#include "log/EventLog.h"

#include "ServerState.h"
#include "log/GmtTimestamp.h"

#include <algorithm>
#include <cstring>

namespace {

std::mutex LogLock;                   // see the locking rule in EventLog.h
platform::TextAppendStream LogStream; // the stream ServerState.LogFile points at while open
constexpr int LineBufferSize = 512;   // up to 511 characters and a NUL
char LineBuffer[LineBufferSize];      // shared by all writers, under LogLock

} // namespace

bool OpenLog(const char* path) {
    std::lock_guard<std::mutex> guard(LogLock);
    if (ServerState.LogFile != nullptr) { // never two streams: the old one is finished first
        platform::CloseTextAppend(LogStream);
        ServerState.LogFile = nullptr;
    }
    if (!platform::OpenTextAppend(LogStream, path))
        return false;
    ServerState.LogFile = &LogStream;
    return true;
}

void CloseLog() {
    std::lock_guard<std::mutex> guard(LogLock);
    if (ServerState.LogFile == nullptr)
        return;
    platform::CloseTextAppend(*ServerState.LogFile);
    ServerState.LogFile = nullptr;
}

LogEntryWriter::LogEntryWriter() : Hold(LogLock) {}
LogEntryWriter::~LogEntryWriter() = default;

bool LogEntryWriter::IsOpen() const {
    return ServerState.LogFile != nullptr;
}

void LogEntryWriter::AppendLogText(std::string_view text) {
    if (ServerState.LogFile != nullptr)
        platform::WriteText(*ServerState.LogFile, text.data(), text.size());
}

void LogEntryWriter::Compose(std::initializer_list<std::string_view> parts) {
    if (ServerState.LogFile == nullptr)
        return;
    std::size_t length = 0;
    for (const std::string_view part : parts) {
        const std::size_t take = std::min(part.size(), LineBufferSize - 1 - length);
        std::memcpy(LineBuffer + length, part.data(), take);
        length += take;
    }
    LineBuffer[length] = '\0';
    platform::WriteText(*ServerState.LogFile, LineBuffer, length);
}

bool IsLogFile(const platform::FileIdentity& file) {
    std::lock_guard<std::mutex> guard(LogLock);
    return ServerState.LogFile != nullptr &&
           platform::SameFile(ServerState.LogFile->Identity, file);
}

void WriteLogEntry(const char* message) {
    LogEntryWriter writer;
    if (!writer.IsOpen())
        return;
    const DateText date = GmtTimestamp();
    writer.Compose({date.c_str(), message});
}
