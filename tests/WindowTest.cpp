// The main window on the platform's toolkit: its layout, defaults, and the taking of the
// settings, seen through the window class library's own interface.
#include "WindowTestSupport.h"

#include "ServerState.h"
#include "platform/Files.h"
#include "window/MessageBox.h"

#include <filesystem>

using namespace testing_support;

namespace {

class Window : public WindowFixture {};

TEST_F(Window, EveryControlStandsWhereTheLayoutPutsIt) {
    struct Control {
        TControl* control;
        TControl* parent;
        TRect bounds; // labels: their place, and the width the layout gives their caption
        const char* caption;
        TControl* named; // for a label: the field it names, which it must end before
    };
    TForm1& f = *Form;
    const Control controls[] = {
        {f.StartServerButton, &f, {112, 184, 137, 25}, "Запустить сервер", nullptr},
        {f.GroupBox1, &f, {6, 8, 553, 89}, "Файлы и директории:", nullptr},
        {f.Label1, f.GroupBox1, {8, 24, 159, 13}, "Корневая директория сервера:", f.Edit1},
        {f.Edit1, f.GroupBox1, {173, 21, 369, 21}, "", nullptr},
        {f.Label2, f.GroupBox1, {8, 55, 58, 13}, "Index файл:", f.Edit2},
        {f.Edit2, f.GroupBox1, {72, 52, 121, 21}, "", nullptr},
        {f.Label5, f.GroupBox1, {208, 55, 50, 13}, "Log-файл:", f.Edit5},
        {f.Edit5, f.GroupBox1, {264, 52, 281, 21}, "", nullptr},
        {f.GroupBox2, &f, {6, 104, 553, 57}, "DNS и порт", nullptr},
        {f.Label3, f.GroupBox2, {8, 24, 46, 13}, "IP адрес:", f.Edit3},
        {f.Edit3, f.GroupBox2, {64, 24, 161, 21}, "", nullptr},
        {f.Label4, f.GroupBox2, {264, 24, 28, 13}, "Порт:", f.Edit4},
        {f.Edit4, f.GroupBox2, {304, 24, 121, 21}, "", nullptr},
        {f.StopServerButton, &f, {320, 184, 137, 25}, "Остановить сервер", nullptr},
        {f.StatusBar1, &f, {0, 224, 583, 25}, nullptr, nullptr},
    };
    for (const Control& c : controls) {
        SCOPED_TRACE(std::to_string(c.bounds.Left) + "," + std::to_string(c.bounds.Top));
        EXPECT_EQ(c.control->Parent(), c.parent);
        const TRect bounds = c.control->BoundsRect();
        if (c.named != nullptr) {
            // A label sizes itself to its caption in the toolkit's font; it must not run
            // into the field it names.
            EXPECT_EQ(bounds.Left, c.bounds.Left);
            EXPECT_EQ(bounds.Top, c.bounds.Top);
            EXPECT_LT(bounds.Left + bounds.Width, c.named->BoundsRect().Left)
                << "the caption runs into its field";
        } else {
            EXPECT_EQ(bounds, c.bounds);
        }
        if (c.caption != nullptr) {
            EXPECT_EQ(c.control->Caption(), W(c.caption));
        }
    }
    EXPECT_EQ(Form->Caption(), "QOR Server version 0.1a.");
    EXPECT_EQ(Form->BoundsRect(), (TRect{454, 220, 583, 249}));
    EXPECT_EQ(Status(), W("Сервер остановлен"));
}

TEST_F(Window, TheFocusMovesStartFieldsStopAndEnterClicksTheFirstDefaultButton) {
    TForm1& f = *Form;
    const std::vector<TWinControl*> order = {
        f.StartServerButton, f.Edit1, f.Edit2, f.Edit5, f.Edit3, f.Edit4, f.StopServerButton};
    EXPECT_EQ(Form->FocusOrder(), order);
    EXPECT_TRUE(f.StartServerButton->Default() && f.StopServerButton->Default());
    Form->ClickDefaultButton(); // what Enter in an edit field does
    EXPECT_EQ(Status(), W("Сервер запущен"));
}

TEST_F(Window, EnterClicksTheFocusedButtonOrElseTheFirstDefaultButtonAndEscapeNoButton) {
    TForm1& f = *Form;
    TForm1 other(Application);
    struct Case {
        TKey key;
        TWinControl* focused;
        TButton* clicked;
    };
    const Case cases[] = {
        {TKey::Enter, f.Edit1, f.StartServerButton},
        {TKey::Enter, f.Edit4, f.StartServerButton},
        {TKey::Enter, f.StartServerButton, f.StartServerButton},
        {TKey::Enter, f.StopServerButton, f.StopServerButton},
        {TKey::Enter, nullptr, f.StartServerButton},
        {TKey::Enter, other.StopServerButton, f.StartServerButton}, // not this window's
        {TKey::Escape, f.Edit1, nullptr},
        {TKey::Escape, f.StartServerButton, nullptr},
        {TKey::Escape, f.StopServerButton, nullptr},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Form->ButtonForKey(c.key, c.focused), c.clicked)
            << (c.key == TKey::Enter ? "Enter" : "Escape") << " on "
            << (c.focused != nullptr ? c.focused->Caption() : "nothing");

    // The window answers Enter, and leaves Escape to the control.
    EXPECT_FALSE(Form->KeyPressed(TKey::Escape, f.Edit2));
    EXPECT_EQ(Status(), W("Сервер остановлен"));
    EXPECT_TRUE(Form->KeyPressed(TKey::Enter, f.Edit2));
    EXPECT_EQ(Status(), W("Сервер запущен"));
    EXPECT_TRUE(Form->KeyPressed(TKey::Enter, f.StopServerButton));
    EXPECT_EQ(Status(), W("Сервер остановлен"));
}

TEST_F(Window, TheEventLoopNeedsAMainFormAndOnlyTheMainFormsEndEndsIt) {
    ASSERT_EQ(Application->MainForm, nullptr);
    Application->Run(); // nothing to run: returns at once

    TForm1 other(Application);
    other.Show();
    Application->MainForm = Form.get();
    other.Close(); // handled first: the loop goes on
    Form->Close();
    Application->Run();
    Application->MainForm = nullptr;
    EXPECT_FALSE(other.Visible());
    EXPECT_FALSE(Form->Visible()) << "the loop ended before the main form closed";
}

TEST_F(Window, ResizingKeepsTheControlsInPlaceAndTheStatusBarAlongTheBottom) {
    Form->Show();
    Form->SetBounds(454, 220, 800, 400);
    EXPECT_TRUE(WaitFor([&] {
        Application->ProcessMessages();
        return Form->StatusBar1->BoundsRect() == TRect{0, 375, 800, 25};
    })) << Form->StatusBar1->BoundsRect().Top
        << " " << Form->StatusBar1->BoundsRect().Width << "x"
        << Form->StatusBar1->BoundsRect().Height << " form " << Form->BoundsRect().Width << "x"
        << Form->BoundsRect().Height;
    EXPECT_EQ(Form->StartServerButton->BoundsRect(), (TRect{112, 184, 137, 25}));
    EXPECT_EQ(Form->GroupBox2->BoundsRect(), (TRect{6, 104, 553, 57}));
}

TEST_F(Window, OpensWithTheDefaultsAndCreatesNothing) {
    TempDir cwd;
    const std::filesystem::path saved = std::filesystem::current_path();
    std::filesystem::current_path(cwd.Path());
    const std::string here = std::filesystem::current_path().string();
    TForm1 form(Application);
    std::filesystem::current_path(saved);

    const std::string root = here + platform::PathSeparator + "Webpages";
    const std::string log = root + platform::PathSeparator + "qorserver.log";
    EXPECT_EQ(form.Edit1->Text(), root);
    EXPECT_EQ(form.Edit2->Text(), "index.htm");
    EXPECT_EQ(form.Edit5->Text(), log);
    EXPECT_EQ(form.Edit3->Text(), "127.0.0.1");
    EXPECT_EQ(form.Edit4->Text(), "80");
    EXPECT_EQ(form.StatusBar1->SimpleText(), W("Сервер остановлен"));
    EXPECT_STREQ(ServerSettings.RootDirectory, root.c_str());
    EXPECT_STREQ(ServerSettings.LogFilePath, log.c_str());
    EXPECT_STREQ(ServerSettings.ListenAddress, "127.0.0.1");
    EXPECT_EQ(ServerSettings.ListenPort, 80);
    EXPECT_TRUE(std::filesystem::is_empty(cwd.Path()));
}

TEST_F(Window, ACurrentDirectoryTooLongForItsRoomGivesADefaultRelativeToTheTop) {
    TempDir top;
    std::filesystem::path deep = top.Path();
    while (deep.string().size() < 300)
        deep /= std::string(40, 'd');
    std::error_code error;
    std::filesystem::create_directories(deep, error);
    const std::filesystem::path saved = std::filesystem::current_path();
    std::filesystem::current_path(deep, error);
    if (error)
        GTEST_SKIP() << "the system refuses a current directory this long";
    TForm1 form(Application);
    std::filesystem::current_path(saved);
    const std::string root = std::string(1, platform::PathSeparator) + "Webpages";
    EXPECT_EQ(form.Edit1->Text(), root);
    EXPECT_EQ(form.Edit5->Text(), root + platform::PathSeparator + "qorserver.log");
}

TEST_F(Window, AnInvalidPortIsShownAsAConversionErrorAndNothingStarts) {
    const std::uint16_t portBefore = ServerSettings.ListenPort;
    const std::string newRoot = Dir / "new root";
    Form->Edit1->SetText(newRoot);
    for (const std::string text : {"abc", ""}) {
        Form->Edit4->SetText(text);
        Start();
        const std::vector<RecordedBox> expected = {
            {"'" + text + "' is not a valid integer value.", Application->Title,
             platform::MessageBoxOk | platform::MessageBoxIconError}};
        EXPECT_EQ(TakeBoxes(), expected);
    }
    EXPECT_EQ(Application->Title, "window_tests");
    EXPECT_STREQ(ServerSettings.RootDirectory, newRoot.c_str());
    EXPECT_EQ(ServerSettings.ListenPort, portBefore);
    EXPECT_FALSE(FileExists(LogPath));
    EXPECT_EQ(Status(), W("Сервер остановлен"));
    EXPECT_EQ(ServerState.AcceptThread, nullptr);
}

TEST_F(Window, ThePortKeepsTheLow16BitsOfTheNumber) {
    Form->Edit4->SetText(std::to_string(Port + 65536));
    Start();
    EXPECT_EQ(ServerSettings.ListenPort, Port);
    Client client(Port);
    EXPECT_TRUE(client.Connected());
}

} // namespace
