// What the POSIX side of the platform layer promises beyond the shared logic.
#include "TestPlatform.h"
#include "log/GmtTimestamp.h"
#include "platform/Observers.h"
#include "platform/Winsock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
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
        const DateText date = GmtTimestamp();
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

// A program started with its standard input closed gives its first socket descriptor 0: a
// socket like any other, on which the date text of an answer is sent as on every other.
TEST(Winsock, ASocketOnDescriptorZeroIsLikeAnyOther) {
    struct StandardInput {
        int Saved = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
        ~StandardInput() {
            ::dup2(Saved, 0);
            ::close(Saved);
        }
    } input;
    ASSERT_GE(input.Saved, 0);
    ::close(0);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_EQ(pair[0], 0) << "the lowest free descriptor";
    const DateText date = GmtTimestamp(platform::AdoptNativeSocket(pair[0]));
    char got[DateTextSize] = {};
    EXPECT_EQ(::recv(pair[1], got, sizeof got, MSG_DONTWAIT), date.Length);
    EXPECT_EQ(std::string(got, static_cast<std::size_t>(std::max(date.Length, 0))), date.c_str());
    ::close(pair[1]);
}

} // namespace
