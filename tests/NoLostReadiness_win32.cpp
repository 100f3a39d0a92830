// In every Windows test program: no report of a socket's readiness is ever lost. The socket
// layer's calls sleep until the system reports that they may go on, with no look of their own
// now and then; a lost report would hang a call that waits without a deadline (the tests' time
// limits name it) and make one with a deadline run it out although it could have gone on, which
// the layer counts. Checked once the program's tests have run, so that the whole suite under
// Wine proves the count 0.
#include "Observers.h"

#include <gtest/gtest.h>

namespace {

class NoLostReadiness : public ::testing::Environment {
    void TearDown() override {
        EXPECT_EQ(LostReadinessCount(), 0)
            << "a socket call waited out its time although the system had let it go on: a "
               "report of readiness was lost";
    }
};

[[maybe_unused]] const ::testing::Environment* const Registered =
    ::testing::AddGlobalTestEnvironment(new NoLostReadiness);

} // namespace
