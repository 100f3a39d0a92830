// What the POSIX side of the platform layer promises beyond the shared logic.
#include "TestSupport.h"
#include "log/GmtTimestamp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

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

} // namespace
