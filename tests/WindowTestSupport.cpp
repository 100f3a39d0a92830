// Support for the window tests, and their main.
#include "WindowTestSupport.h"

#include "ServerState.h"
#include "http/ConnectionThreads.h"
#include "http/Observers.h"
#include "http/TimeLimits.h"
#include "log/EventLog.h"
#include "platform/Diagnostics.h"
#include "platform/Faults.h"
#include "platform/Threads.h"
#include "window/MessageBox.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace testing_support {

namespace {

std::mutex RecordsLock;
std::vector<RecordedBox> Boxes;    // guarded by RecordsLock
std::vector<std::string> Problems; // guarded by RecordsLock

int RecordBox(const char* text, const char* caption, platform::UINT type) {
    std::lock_guard<std::mutex> guard(RecordsLock);
    Boxes.push_back({text, caption, type});
    return platform::ButtonOk;
}

void RecordProblem(const char* text) {
    std::lock_guard<std::mutex> guard(RecordsLock);
    Problems.emplace_back(text);
}

} // namespace

std::vector<std::string> TakeProblems() {
    std::lock_guard<std::mutex> guard(RecordsLock);
    return std::exchange(Problems, {});
}

std::vector<RecordedBox> TakeBoxes() {
    std::lock_guard<std::mutex> guard(RecordsLock);
    return std::exchange(Boxes, {});
}

PlatformBoxes::PlatformBoxes() {
    platform::SetMessageBoxHandler(nullptr);
}

PlatformBoxes::~PlatformBoxes() {
    platform::SetMessageBoxHandler(RecordBox);
}

void WindowFixture::SetUp() {
    RootPath = Dir / "root";
    LogPath = Dir / "qorserver.log";
    std::filesystem::create_directory(RootPath);
    Port = FreePort();
    Form = std::make_unique<TForm1>(Application);
    Form->Edit1->SetText(RootPath);
    Form->Edit5->SetText(LogPath);
    Form->Edit4->SetText(std::to_string(Port));
    TakeBoxes();
    TakeProblems();
}

void WindowFixture::TearDown() {
    StopServer(Form.get());
    EXPECT_TRUE(ConnectionsEnded());
    CloseLog();
    Form.reset();
    EXPECT_TRUE(TakeBoxes().empty()) << "a test left boxes unchecked";
    EXPECT_EQ(TakeProblems(), std::vector<std::string>{}) << "the program reported a fault";
    // A test that failed before putting back what it changed leaves nothing to the next one in
    // the same process.
    platform::SetFaultHook(nullptr);
    SetTimeLimits(TimeLimits{});
}

void WindowFixture::Start() {
    Form->StartServerButton->Click();
}
void WindowFixture::Stop() {
    Form->StopServerButton->Click();
}

std::string WindowFixture::Status() const {
    return Form->StatusBar1->SimpleText();
}

bool WindowFixture::ConnectionsEnded() {
    // While the server runs, the thread holding the intake and the threads parked for it are
    // the only threads left.
    return WaitFor([] {
        const int intake = ServerState.AcceptThread != nullptr ? 1 : 0;
        const SpareThreads spare = SpareConnectionThreads();
        return ServerState.ActiveConnectionCount.load() == 0 &&
               spare.Running == intake + spare.Parked;
    });
}

} // namespace testing_support

int main(int argc, char** argv) {
#if !defined(_WIN32)
    // Qt draws off screen: the tests need no display.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
#endif
    ::testing::InitGoogleTest(&argc, argv);
    TApplication application;
    Application = &application;
    application.Initialize(argc, argv);
    platform::SetMessageBoxHandler(testing_support::RecordBox);
    platform::SetProblemHandler(testing_support::RecordProblem);
    const int result = RUN_ALL_TESTS();
    application.Terminate();
    Application = nullptr;
    return result;
}
