// In every Windows test program: no report of a socket's readiness is ever lost. The socket
// layer's calls sleep until the system reports that they may go on, with no look of their own
// now and then; a lost report would hang a call that waits without a deadline (the tests' time
// limits name it) and make one with a deadline run it out although it could have gone on, which
// the layer counts once asked to (the program itself never waits for that). Counted from the
// start of the program's tests and checked once they have run, so that the whole suite under
// Wine proves the count 0.
#include "platform/Observers.h"

#include <gtest/gtest.h>

namespace {

class NoLostReadiness : public ::testing::Environment {
    void SetUp() override { platform::CountLostReadiness(); }
    void TearDown() override {
        EXPECT_EQ(platform::LostReadinessCount(), 0)
            << "a socket call waited out its time although the system had let it go on: a "
               "report of readiness was lost";
    }
};

[[maybe_unused]] const ::testing::Environment* const Registered =
    ::testing::AddGlobalTestEnvironment(new NoLostReadiness);

} // namespace
