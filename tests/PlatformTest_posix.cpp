// What the POSIX side of the platform layer promises beyond the shared logic.
#include "TestPlatform.h"
#include "log/GmtTimestamp.h"
#include "platform/Winsock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

using namespace testing_support;

namespace {

TEST(Clock, IsTakenInUtcWhateverTheTimeZone) {
    const char* saved = std::getenv("TZ");
    const std::string savedZone = saved != nullptr ? saved : "";
    ::setenv("TZ", "Asia/Vladivostok", 1);
    ::tzset();
    // The same clock the layer reads: time() may lag it by a tick at a second's turn.
    const auto now = [] {
        timespec instant{};
        clock_gettime(CLOCK_REALTIME, &instant);
        return instant.tv_sec;
    };
    bool checked = false;
    for (int attempt = 0; attempt < 5 && !checked; ++attempt) {
        const std::time_t before = now();
        const DateText date = GmtTimestamp(0);
        if (now() != before)
            continue; // the second turned over in between: try again
        std::tm utc{};
        gmtime_r(&before, &utc);
        const std::string expected = std::to_string(utc.tm_hour) + ":" +
                                     std::to_string(utc.tm_min) + ":" + std::to_string(utc.tm_sec) +
                                     " GMT";
        EXPECT_TRUE(std::string(date.c_str()).ends_with(" " + expected)) << date.c_str();
        checked = true;
    }
    EXPECT_TRUE(checked) << "the second turned over during every attempt: nothing was compared";
    if (saved != nullptr)
        ::setenv("TZ", savedZone.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

// A program started with its standard input closed: its first socket would take descriptor 0,
// which callers pass for "no socket" (the date text of a connection on it would never be
// sent). Once the layer has started, 0 is taken by something else.
TEST(Winsock, NoSocketIsZeroAlsoWhereTheProgramStartedWithoutStandardInput) {
    const int saved = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(saved, 0);
    ::close(0);
    ASSERT_EQ(platform::WSAStartup(0x0202), 0);
    const platform::SOCKET s =
        platform::socket(platform::AddressFamily::Inet, platform::SocketType::Stream, 0);
    EXPECT_NE(s, 0);
    platform::closesocket(s);
    platform::WSACleanup();
    ::dup2(saved, 0);
    ::close(saved);
}

} // namespace
