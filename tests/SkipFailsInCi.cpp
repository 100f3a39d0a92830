// In CI a skipped test is a failure: there a skip is a check that never ran. On a person's
// machine that lacks what a test needs, it stays a skip. Compiled into every test program, it
// takes its place among the test events before the program's main runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace {

class SkipFailsInCi : public ::testing::EmptyTestEventListener {
    // A failure added as the test ends still counts against the test, and the result printer,
    // told of the end after this listener, reports the test failed rather than skipped.
    void OnTestEnd(const ::testing::TestInfo& test) override {
        if (test.result()->Skipped())
            ADD_FAILURE() << "the test skipped itself, and in CI (CI=true) a skip is a failure";
    }
};

bool InCi() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

[[maybe_unused]] const bool Registered = [] {
    if (InCi())
        ::testing::UnitTest::GetInstance()->listeners().Append(new SkipFailsInCi);
    return true;
}();

} // namespace
