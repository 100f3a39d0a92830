// Benchmark driver: starts the server exactly as a user does — the application and its main
// window, the five settings typed into their fields, a press of «Запустить сервер» — with the
// window drawn nowhere (Qt's offscreen platform on Linux; under Wine, its null graphics driver),
// and keeps the event loop running until its standard input ends. Then it presses «Остановить
// сервер» and ends like the program does. One source for the Linux and the Windows program.
//
//   qor_bench_driver ROOT INDEX LOG ADDRESS PORT
//
// Prints "ready" on standard output once the server listens. A start that fails (any message
// box the start shows) is printed on standard error and ends the driver with status 1: with
// nobody to see it, a modal box would wait forever for a click nobody makes. Standard input
// is the stop signal on both systems because it is the one that reaches a Windows program
// under Wine unchanged: its caller closes the pipe (or a person types Ctrl-D).
#include "QuitLoop.h"
#include "ServerState.h"
#include "ServerUnit.h"
#include "log/EventLog.h"
// The driver builds over older trees of the program too (bench/run.sh --source), whose text and
// window headers stand in platform/.
#if __has_include("window/MessageBox.h")
#include "text/Cp1251.h"
#include "window/MessageBox.h"
#else
#include "platform/Cp1251.h"
#include "platform/MessageBox.h"
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

std::atomic<bool> BoxShown{false};

int ReportBox(const char* text, const char* caption, platform::UINT) {
    std::fprintf(stderr, "qor_bench_driver: %s: %s\n", cp1251::ToUtf8(caption).c_str(),
                 cp1251::ToUtf8(text).c_str());
    BoxShown.store(true);
    return platform::ButtonOk;
}

int Usage() {
    std::fprintf(stderr, "usage: qor_bench_driver ROOT INDEX LOG ADDRESS PORT\n");
    return 2;
}

// Reads standard input to its end, then ends the event loop.
void WatchInput() {
    char buffer[256];
    while (std::fread(buffer, 1, sizeof buffer, stdin) == sizeof buffer) {
    }
    QuitLoop();
}

int Drive(int argc, char** argv) {
    if (argc != 6)
        return Usage();

    // The toolkit gets the program name only: the settings are ours, not its options.
    static int toolkitArgc = 1;
    static char* toolkitArgv[] = {argv[0], nullptr};
    PrepareLoop();
    platform::SetMessageBoxHandler(ReportBox);

    // The program's own start: the application object and its main window.
    TApplication application;
    Application = &application;
    Application->Initialize(toolkitArgc, toolkitArgv);
    Application->CreateForm(Form1);

    // The settings typed into their fields, then the start button pressed.
    Form1->Edit1->SetText(argv[1]);
    Form1->Edit2->SetText(argv[2]);
    Form1->Edit5->SetText(argv[3]);
    Form1->Edit3->SetText(argv[4]);
    Form1->Edit4->SetText(argv[5]);
    Form1->StartServerButton->Click();
    if (BoxShown.load() || ServerState.AcceptThread == nullptr) {
        std::fprintf(stderr, "qor_bench_driver: the server did not start\n");
        CloseLog();
        Application->Terminate();
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    std::thread watcher(WatchInput);
    Application->Run();
    watcher.join();

    // A clean end: the user's stop (connections and listener closed, log flushed and closed),
    // then the program's own ending.
    Form1->StopServerButton->Click();
    CloseLog();
    Application->Terminate();
    Form1 = nullptr;
    Application = nullptr;
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const int code = Drive(argc, argv);
    // As the program does: threads that have not finished yet are not waited for.
    std::fflush(nullptr);
    std::_Exit(code);
}
