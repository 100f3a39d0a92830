// Support for the window tests, and their main: the toolkit on the offscreen platform.
#include "WindowTestSupport.h"

#include "ServerState.h"
#include "log/EventLog.h"
#include "platform/MessageBox.h"
#include "platform/Threads.h"

#include <QApplication>

#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace testing_support {

namespace {

std::mutex BoxesLock;
std::vector<RecordedBox> Boxes; // guarded by BoxesLock

int RecordBox(const char* text, const char* caption, win::UINT type) {
    std::lock_guard<std::mutex> guard(BoxesLock);
    Boxes.push_back({text, caption, type});
    return win::IDOK;
}

} // namespace

std::vector<RecordedBox> TakeBoxes() {
    std::lock_guard<std::mutex> guard(BoxesLock);
    return std::exchange(Boxes, {});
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
}

void WindowFixture::TearDown() {
    StopServer(Form.get());
    EXPECT_TRUE(ConnectionsEnded());
    CloseLog();
    Form.reset();
    EXPECT_TRUE(TakeBoxes().empty()) << "a test left boxes unchecked";
}

void WindowFixture::Start() {
    Form->StartServerButton->click();
}
void WindowFixture::Stop() {
    Form->StopServerButton->click();
}

std::string WindowFixture::Status() const {
    return Form->StatusBar1->SimpleText();
}

bool WindowFixture::ConnectionsEnded() {
    // While the server runs, its accept thread is the one thread left.
    return WaitFor([] {
        const int acceptLoops = ServerState.AcceptThread != nullptr ? 1 : 0;
        return ServerState.ActiveConnectionCount.load() == 0 &&
               win::RunningThreadCount() == acceptLoops;
    });
}

} // namespace testing_support

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::testing::InitGoogleTest(&argc, argv);
    TApplication application;
    Application = &application;
    application.Initialize(argc, argv);
    win::SetMessageBoxHandler(testing_support::RecordBox);
    const int result = RUN_ALL_TESTS();
    application.Terminate();
    Application = nullptr;
    return result;
}
