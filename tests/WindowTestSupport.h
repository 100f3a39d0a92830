// Support for the tests of the window and of the start and stop sequences: the window is the
// platform's own (off screen where the toolkit can draw there), message boxes are recorded
// instead of shown, and reports of the program's own faults fail the test.
#pragma once

#include "ServerUnit.h"
#include "TestPlatform.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace testing_support {

struct RecordedBox {
    std::string Text;    // windows-1251
    std::string Caption; // windows-1251
    unsigned Type;
    bool operator==(const RecordedBox&) const = default;
};

// The boxes shown since the last Take(); each is "closed" at once with OK.
std::vector<RecordedBox> TakeBoxes();

// While it lives, boxes are the platform's own, shown and waited on as in the program, not
// recorded: for tests of what a real box does to the window.
class PlatformBoxes {
  public:
    PlatformBoxes();
    ~PlatformBoxes();
    PlatformBoxes(const PlatformBoxes&) = delete;
    PlatformBoxes& operator=(const PlatformBoxes&) = delete;
};
// The program's reports of its own faults since the last Take(); the fixture fails a test that
// leaves any.
std::vector<std::string> TakeProblems();

// A window of its own for each test, with the server stopped and the log closed at the end.
// Its settings point at a temporary root and log, and a free loopback port.
class WindowFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Press the start and the stop button.
    void Start();
    void Stop();
    std::string Status() const;
    std::string Log() const { return ReadFile(LogPath); }
    // Waits until every connection thread has ended.
    static bool ConnectionsEnded();

    TempDir Dir;
    std::string RootPath;
    std::string LogPath;
    int Port = 0;
    std::unique_ptr<TForm1> Form;
};

} // namespace testing_support
