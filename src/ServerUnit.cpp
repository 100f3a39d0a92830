// Server control: the main window, its defaults and click handlers, and the start and stop
// sequences. Everything here runs on the window thread.
//
// A failing start step is shown first in a modal box; the log entry is written once the box is
// closed (so it carries that time), and then the log is closed. A failed start gives back
// what it acquired: the socket is closed and AcceptLoopRunning cleared.
#include "ServerUnit.h"

#include "ServerName.h"
#include "ServerState.h"
#include "http/ConnectionTable.h"
#include "http/ConnectionThreads.h"
#include "http/Intake.h"
#include "http/SocketLayer.h"
#include "log/EventLog.h"
#include "log/GmtTimestamp.h"
#include "log/LogMessages.h"
#include "platform/Diagnostics.h"
#include "platform/Files.h"
#include "platform/Threads.h"
#include "text/Cp1251.h"
#include "window/MessageBox.h"

#include <cstring>
#include <mutex>
#include <string>
#include <utility>

TForm1* Form1 = nullptr;

namespace {

constexpr auto FormCaption = QOR_SERVER_NAME "."_cp1251;
constexpr auto StatusStopped = "Сервер остановлен"_cp1251;
constexpr auto StatusRunning = "Сервер запущен"_cp1251;

// Message boxes of a failed start, all with this caption.
constexpr auto BoxCaption = "Ошибка!"_cp1251;
constexpr auto BoxNoLog = "Невозможно вести log-файл. Нет доступа для записи к диску."_cp1251;
constexpr auto BoxSocketStartup = "Windows Socket Error! Невозможна инициализация сокета!"_cp1251;
constexpr auto BoxSocketCreate = "Invalid Socket! Ошибка при создании сокета!"_cp1251;
constexpr auto BoxBind = "Bind error!"_cp1251;
constexpr auto BoxListen = "Listen error!"_cp1251;
constexpr auto BoxThread = "Невозможно создать поток! Сервер остановлен!"_cp1251;

// The capacities of the fields, in bytes of the settings' text (name text, FileNames.h: UTF-8 on
// Windows): a setting never has to be cut to fit.
constexpr int RootDirectoryCapacity = RootDirectorySize - 1;
constexpr int IndexFileNameCapacity = IndexFileNameSize - 1;
constexpr int LogFilePathCapacity = LogFilePathSize - 1;
constexpr int ListenAddressCapacity = ListenAddressSize - 1;

// The room the current directory is offered in, in characters, terminator included (Windows'
// MAX_PATH).
constexpr std::size_t CurrentDirectoryRoom = 260;
// What the defaults put after it: a separator and "Webpages", then a separator and
// "qorserver.log".
constexpr std::size_t DefaultsAfterDirectory =
    sizeof "\\Webpages" - 1 + sizeof "\\qorserver.log" - 1;

template <std::size_t N> void AppendSetting(char (&setting)[N], const char* text) {
    const std::size_t at = std::strlen(setting);
    const std::size_t length = std::min(std::strlen(text), N - 1 - at);
    std::memcpy(setting + at, text, length);
    setting[at + length] = '\0';
}

void ShowErrorBox(const char* text) {
    platform::MessageBoxA(nullptr, text, BoxCaption.c_str(),
                          platform::MessageBoxOk | platform::MessageBoxIconError);
}

// A start step has failed: release the listening socket, which no connection thread holds yet,
// show the box, then write the entry and close the log.
void FailStart(const char* boxText, const char* entry) {
    ClearAcceptLoopRunning();
    if (ServerState.ListenSocket != platform::InvalidSocket) {
        platform::closesocket(ServerState.ListenSocket);
        ServerState.ListenSocket = platform::InvalidSocket;
    }
    ShowErrorBox(boxText);
    WriteLogEntry(entry);
    CloseLog();
}

} // namespace

// ---- The window

TForm1::TForm1(TComponent* Owner) : TForm(Owner) {
    SetCaption(FormCaption.c_str());
    SetBounds(454, 220, 583, 249);

    // Controls in the order of the class declaration; positions inside a group box are
    // relative to its corner.
    StartServerButton = new TButton(this, "Запустить сервер"_cp1251.c_str(), 112, 184, 137, 25);
    GroupBox1 = new TGroupBox(this, "Файлы и директории:"_cp1251.c_str(), 6, 8, 553, 89);
    Label1 = new TLabel(GroupBox1, "Корневая директория сервера:"_cp1251.c_str(), 8, 24);
    Edit1 = new TEdit(GroupBox1, 173, 21, 369, 21);
    Label2 = new TLabel(GroupBox1, "Index файл:"_cp1251.c_str(), 8, 55);
    Edit2 = new TEdit(GroupBox1, 72, 52, 121, 21);
    GroupBox2 = new TGroupBox(this, "DNS и порт"_cp1251.c_str(), 6, 104, 553, 57);
    Label3 = new TLabel(GroupBox2, "IP адрес:"_cp1251.c_str(), 8, 24);
    Edit3 = new TEdit(GroupBox2, 64, 24, 161, 21);
    Label4 = new TLabel(GroupBox2, "Порт:"_cp1251.c_str(), 264, 24);
    Edit4 = new TEdit(GroupBox2, 304, 24, 121, 21);
    StopServerButton = new TButton(this, "Остановить сервер"_cp1251.c_str(), 320, 184, 137, 25);
    StatusBar1 = new TStatusBar(this, 25);
    Label5 = new TLabel(GroupBox1, "Log-файл:"_cp1251.c_str(), 208, 55);
    Edit5 = new TEdit(GroupBox1, 264, 52, 281, 21);

    StartServerButton->SetDefault(true);
    StopServerButton->SetDefault(true);
    StartServerButton->OnClick = [this](TObject* sender) { StartServerButtonClick(sender); };
    StopServerButton->OnClick = [this](TObject* sender) { StopServerButtonClick(sender); };

    Edit1->SetCapacity(RootDirectoryCapacity);
    Edit2->SetCapacity(IndexFileNameCapacity);
    Edit5->SetCapacity(LogFilePathCapacity);
    Edit3->SetCapacity(ListenAddressCapacity);
    Edit2->SetText("index.htm");
    Edit3->SetText("127.0.0.1");
    Edit4->SetText("80");

    // Tab order within each container: the focus moves Start, Edit1, Edit2, Edit5, Edit3,
    // Edit4, Stop.
    StartServerButton->SetTabOrder(0);
    GroupBox1->SetTabOrder(1);
    Edit1->SetTabOrder(0);
    Edit2->SetTabOrder(1);
    Edit5->SetTabOrder(2);
    GroupBox2->SetTabOrder(2);
    Edit3->SetTabOrder(0);
    Edit4->SetTabOrder(1);
    StopServerButton->SetTabOrder(3);
    StartServerButton->SetFocus();
    // A screen reader reads each field by its label.
    Label1->SetFocusControl(Edit1);
    Label2->SetFocusControl(Edit2);
    Label5->SetFocusControl(Edit5);
    Label3->SetFocusControl(Edit3);
    Label4->SetFocusControl(Edit4);

    // The defaults: they are created, opened and checked nowhere.
    std::strcpy(ServerSettings.ListenAddress, "127.0.0.1");
    ServerSettings.ListenPort = 80;
    ServerState.ActiveConnectionCount.store(0);
    {
        std::unique_lock<std::shared_mutex> lock(SettingsLock);
        // Not obtained, or too long (also where its text leaves no room for the defaults after
        // it): the root is relative to the top then.
        char* root = ServerSettings.RootDirectory;
        if (platform::GetCurrentDirectoryText(CurrentDirectoryRoom, root,
                                              RootDirectorySize - DefaultsAfterDirectory) == 0)
            root[0] = '\0';
        const char separator[2] = {platform::PathSeparator, '\0'};
        // The separator is appended in every case, also after a root that ends in one.
        AppendSetting(ServerSettings.RootDirectory, separator);
        AppendSetting(ServerSettings.RootDirectory, "Webpages");
        CopySetting(ServerSettings.LogFilePath, ServerSettings.RootDirectory);
        AppendSetting(ServerSettings.LogFilePath, separator);
        AppendSetting(ServerSettings.LogFilePath, "qorserver.log");
    }
    Edit1->SetText(ServerSettings.RootDirectory);
    Edit5->SetText(ServerSettings.LogFilePath);
    StatusBar1->SetSimpleText(StatusStopped.c_str());
}

void TForm1::StartServerButtonClick(TObject*) {
    SetServedFiles(Edit1->Text(), Edit2->Text());
    CopySetting(ServerSettings.LogFilePath, Edit5->Text());
    CopySetting(ServerSettings.ListenAddress, Edit3->Text());
    // A text that is not an integer raises EConvertError here: StartServer does not run.
    ServerSettings.ListenPort = static_cast<std::uint16_t>(StrToInt(Edit4->Text()));
    StartServer(this);
}

void TForm1::StopServerButtonClick(TObject*) {
    StopServer(this);
}

// ---- Start and stop

void StartServer(TForm1* Form) {
    if (ServerState.AcceptThread != nullptr)
        StopServer(Form);

    if (OpenLog(ServerSettings.LogFilePath)) {
        LogEntryWriter writer;
        const DateText date = GmtTimestamp();
        writer.Compose({logtext::StartPrefix, date.c_str(), logtext::Starting});
    } else {
        ShowErrorBox(BoxNoLog.c_str()); // the server starts all the same, without a log
    }

    if (platform::WSAStartup(SocketLayerVersion) != 0) {
        ShowErrorBox(BoxSocketStartup.c_str());
        platform::WSACleanup();
        WriteLogEntry(logtext::SocketStartupFailed.c_str());
        CloseLog();
        return;
    }
    OpenListener(Form);
}

void OpenListener(TForm1* Form) {
    ServerState.ListenSocket =
        platform::socket(platform::AddressFamily::Inet, platform::SocketType::Stream, 0);
    if (ServerState.ListenSocket == platform::InvalidSocket) {
        FailStart(BoxSocketCreate.c_str(), logtext::SocketCreateFailed.c_str());
        return;
    }

    // Host names are not looked up: text the conversion cannot parse gives the all-ones
    // address, which no bind accepts.
    platform::SocketAddressIn address{};
    address.Family = platform::AddressFamily::Inet;
    address.Address = platform::inet_addr(ServerSettings.ListenAddress);
    address.Port = platform::htons(ServerSettings.ListenPort);
    if (platform::bind(ServerState.ListenSocket, &address, AddressRecordSize) ==
        platform::SocketError) {
        FailStart(BoxBind.c_str(), logtext::BindFailed.c_str());
        return;
    }
    PrepareIntake(ServerState.ListenSocket);
    if (platform::listen(ServerState.ListenSocket, ListenBacklog) == platform::SocketError) {
        FailStart(BoxListen.c_str(), logtext::ListenFailed.c_str());
        return;
    }

    ServerState.AcceptLoopRunning.store(1);
    // No accept thread is recorded here: a start while running stops the server first. The
    // accept thread is the first of the connection threads: it holds the intake, and hands it
    // on with the first connection it takes.
    ServerState.AcceptThread = StartIntakeThread();
    if (ServerState.AcceptThread == nullptr) {
        FailStart(BoxThread.c_str(), logtext::ThreadFailed.c_str());
        return;
    }

    Form->StatusBar1->SetSimpleText(StatusRunning.c_str());
    WriteLogEntry(logtext::Started.c_str());
}

void StopServer(TForm1* Form) {
    if (ServerState.AcceptThread == nullptr)
        return;

    // Every connection and the listener are interrupted, AcceptLoopRunning is cleared: each
    // thread's waiting call fails, and the thread closes its own socket as it ends.
    InterruptAllConnections();
    // The intake's pending accept has just failed, and its thread closes the listener at once:
    // waiting for that means that a start that follows binds the port again and can never
    // leave two intakes accepting.
    EndIntakeAndParkedThreads();
    platform::CloseHandle(std::exchange(ServerState.AcceptThread, nullptr));

    Form->StatusBar1->SetSimpleText(StatusStopped.c_str());
    WriteLogEntry(logtext::Stopped.c_str());
    CloseLog();
}

// ---- The program's entry

int ProgramEntry(int argc, char** argv) {
    TApplication application;
    Application = &application;
    // A logoff, a shutdown or a lost display may end the process without Run returning: the
    // log reaches the disk first, as when the window is closed.
    application.OnSessionEnd = CloseLog;
    try {
        Application->Initialize(argc, argv);
        Application->CreateForm(Form1);
        Application->Run();
    } catch (const Exception& e) {
        Application->ShowException(&e);
    } catch (...) {
        const Exception e("");
        Application->ShowException(&e);
    }
    // Closing the window, or a signal that ends the session, ends the program with no stop
    // sequence; the open log is flushed.
    CloseLog();
    Application->Terminate();
    Form1 = nullptr;
    Application = nullptr;
    return 0;
}
