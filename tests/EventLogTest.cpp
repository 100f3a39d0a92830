// The date text and the event log: exact texts and bytes on disk, appending, and entries
// written whole under concurrency.
#include "log/EventLog.h"
#include "ServerState.h"
#include "TestSupport.h"
#include "log/GmtTimestamp.h"
#include "log/LogMessages.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <vector>

using namespace testing_support;
using namespace testing_support::expected_log;

namespace {

TEST(GmtTimestamp, ComposesTheDateTextWithoutLeadingZeros) {
    struct Case {
        platform::SYSTEMTIME time;
        const char* text;
    };
    const Case cases[] = {
        {{2006, 5, 0, 7, 9, 5, 3, 0}, "Sun, 7 May 2006 9:5:3 GMT"},
        {{2006, 1, 0, 1, 0, 0, 0, 999}, "Sun, 1 Jan 2006 0:0:0 GMT"},
        {{2006, 12, 3, 27, 23, 59, 59, 0}, "Wed, 27 Dec 2006 23:59:59 GMT"},
        {{2026, 12, 2, 15, 10, 20, 30, 0}, "Tue, 15 Dec 2026 10:20:30 GMT"},
        {{2026, 12, 4, 17, 1, 2, 3, 0}, "Thu, 17 Dec 2026 1:2:3 GMT"},
        {{2026, 8, 1, 31, 12, 0, 9, 0}, "Mon, 31 Aug 2026 12:0:9 GMT"},
        {{2027, 2, 5, 12, 0, 0, 0, 0}, "Fri, 12 Feb 2027 0:0:0 GMT"},
        {{2027, 3, 6, 13, 0, 0, 0, 0}, "Sat, 13 Mar 2027 0:0:0 GMT"},
    };
    for (const Case& c : cases) {
        FixedClock clock(c.time);
        EXPECT_STREQ(GmtTimestamp().c_str(), c.text);
    }
}

// A log under a temporary folder, closed at the end of every test.
class EventLog : public ::testing::Test {
  protected:
    void TearDown() override { CloseLog(); }
    std::string Read() { return ReadFile(Path); }
    TempDir Dir;
    std::string Path = Dir / "qorserver.log";
    FixedClock Clock{SampleTime()};
};

TEST_F(EventLog, StartEntryReachesTheDiskWithCrCrLfLineEnds) {
    ASSERT_TRUE(OpenLog(Path.c_str()));
    {
        LogEntryWriter writer;
        const DateText date = GmtTimestamp();
        writer.Compose({logtext::StartPrefix, date.c_str(), logtext::Starting});
    }
    WriteLogEntry(logtext::Started.c_str());
    EXPECT_EQ(Read(), "") << "entries wait in the stream's buffer";
    CloseLog();
    EXPECT_EQ(Read(), "\r\r\n" + std::string(37, '-') + "\r\r\n" + SampleDate +
                          W(" - Попытка запуска сервера") + "\r\r\n" + SampleDate +
                          W(" - Сервер запущен!") + "\r\r\n");
}

TEST_F(EventLog, AnExistingFileKeepsItsContentAndIsAppendedToEvenWhenLengthenedMeanwhile) {
    WriteFile(Path, "old run\n");
    ASSERT_TRUE(OpenLog(Path.c_str()));
    LogEntryWriter().AppendLogText("a\n");
    // Another program lengthens the file while it is open.
    {
        FILE* other = std::fopen(Path.c_str(), "ab");
        std::fputs("other\n", other);
        std::fclose(other);
    }
    LogEntryWriter().AppendLogText("b\n");
    CloseLog();
    EXPECT_EQ(Read(), "old run\nother\na\r\nb\r\n");
}

TEST_F(EventLog, ThePiecesOfARequestEntryPassAsReceived) {
    ASSERT_TRUE(OpenLog(Path.c_str()));
    {
        LogEntryWriter writer;
        writer.AppendLogText("GET / HTTP/1.1\r\nHost: x\nEnd");
        writer.AppendLogText(logtext::RequestMethod);
    }
    const std::string full(512, 'r'); // a full receive passes whole
    LogEntryWriter().AppendLogText(full);
    CloseLog();
    EXPECT_EQ(Read(), "GET / HTTP/1.1\r\r\nHost: x\r\nEnd********************************\r\r\n" +
                          W("Метод: GET") + "\r\r\n" + full);
}

TEST_F(EventLog, APathThatCannotBeOpenedWritesNothingAndFailsNothing) {
    const std::string paths[] = {Dir / "missing/qorserver.log", Dir.Path(), ""};
    for (const std::string& path : paths) {
        EXPECT_FALSE(OpenLog(path.c_str())) << path;
        WriteLogEntry(logtext::Started.c_str());
        LogEntryWriter().AppendLogText("nothing");
        CloseLog();
    }
    EXPECT_FALSE(FileExists(Dir / "missing"));
    // A later usable path logs again.
    ASSERT_TRUE(OpenLog(Path.c_str()));
    WriteLogEntry(logtext::Stopped.c_str());
    CloseLog();
    EXPECT_EQ(Read(), Entry(" - Сервер остановлен!"));
}

// Many writers at once, each entry of several pieces, while the log is closed and opened
// again under them: every entry that reaches the file stands whole, none is cut by another.
std::string WriterName(int t) {
    std::string name = "<"; // appended piece by piece: GCC 12 warns falsely on "<" + text
    name += std::to_string(t);
    name += '>';
    return name;
}

TEST_F(EventLog, EntriesOfManyThreadsStandWholeAlsoWhileTheLogIsClosedUnderThem) {
    ASSERT_TRUE(OpenLog(Path.c_str()));
    constexpr int Threads = 8;
    constexpr int Entries = 300;
    std::vector<std::thread> writers;
    for (int t = 0; t < Threads; ++t) {
        writers.emplace_back([t] {
            const std::string name = WriterName(t);
            for (int i = 0; i < Entries; ++i) {
                LogEntryWriter writer;
                writer.AppendLogText("[begin " + name);
                writer.AppendLogText(std::string(100 + t * 37, 'a' + static_cast<char>(t)));
                writer.Compose({"end ", name, "]\n"});
            }
        });
    }
    for (int i = 0; i < 50; ++i) { // the window thread closes and reopens meanwhile
        CloseLog();
        OpenLog(Path.c_str());
    }
    for (std::thread& writer : writers)
        writer.join();
    CloseLog();

    const std::string log = Read();
    std::size_t at = 0;
    int entries = 0;
    while (at < log.size()) {
        ASSERT_EQ(log.compare(at, 7, "[begin "), 0) << "entry cut at " << at;
        const int t = log[at + 8] - '0';
        const std::string name = WriterName(t);
        const std::string expected = "[begin " + name +
                                     std::string(100 + t * 37, 'a' + static_cast<char>(t)) +
                                     "end " + name + "]\r\n";
        ASSERT_EQ(log.compare(at, expected.size(), expected), 0) << "entry cut at " << at;
        at += expected.size();
        ++entries;
    }
    EXPECT_GT(entries, 0);
}

} // namespace
