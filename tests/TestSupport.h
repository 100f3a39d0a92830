// Helpers shared by the tests on every platform: temporary folders, files, waiting on a
// condition with a deadline, a fixed clock, windows-1251 texts, and the log entries a run is
// expected to write.
#pragma once

#include "platform/SystemTime.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace testing_support {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return Root; }
    // A name inside the folder, joined as the platform joins paths.
    std::string operator/(const std::string& name) const;

  private:
    std::string Root;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);

// Polls until the condition holds or the deadline passes; returns whether it holds.
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds deadline = std::chrono::seconds(10));

// Joins a thread that ends by itself once done is set. Should it not have ended by the
// deadline, the nudge (repeated) is to end it another way, and the result is false: a named
// failure instead of a hang.
bool JoinWithin(std::thread& thread, const std::atomic<bool>& done,
                const std::function<void()>& nudge,
                std::chrono::milliseconds deadline = std::chrono::seconds(10));

// Makes the platform clock return this instant until the object goes away.
class FixedClock {
  public:
    explicit FixedClock(const platform::SYSTEMTIME& time);
    ~FixedClock();
};

// Sunday, 7 May 2006, 09:05:03 UTC, whose date text is "Sun, 7 May 2006 9:5:3 GMT".
platform::SYSTEMTIME SampleTime();
inline const std::string SampleDate = "Sun, 7 May 2006 9:5:3 GMT";

// A windows-1251 text as bytes, from UTF-8 written in the test.
std::string W(const std::string& utf8);

// The log's bytes on disk, as a run writes them at the sample time: every LF written becomes
// CR LF, so every line of the server's own ends in CR CR LF.
namespace expected_log {
// The start entry: a line end, 37 hyphens, a line end, the date and the message.
std::string StartEntry();
// A one-piece entry: the date and a message given in UTF-8 (" - Сервер запущен!", say).
std::string Entry(const std::string& utf8Message);
// The request entry: its head, the bytes of the receive shown as written (before the LF
// translation), the method, and the file's path as the log shows it.
std::string RequestEntry(const std::string& received, const std::string& shownPath);
// What text mode makes of bytes written to the log.
std::string OnDisk(const std::string& written);
} // namespace expected_log

} // namespace testing_support
