// The main window: its layout, defaults, keyboard behaviour, and the taking of the settings.
#include "WindowTestSupport.h"

#include "ServerState.h"
#include "platform/Cp1251.h"
#include "platform/MessageBox.h"

#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QTest>

#include <filesystem>
#include <unistd.h>

using namespace testing_support;

namespace {

class Window : public WindowFixture {
  protected:
    void Show() {
        Form->show();
        Form->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(Form.get()));
    }
    static void Press(QWidget* widget, Qt::Key key) { QTest::keyClick(widget, key); }
};

TEST_F(Window, EveryControlStandsWhereTheLayoutPutsIt) {
    struct Control {
        QWidget* widget;
        QWidget* parent;
        QRect geometry; // labels: their place, and the width their caption must fit in
        const char* caption;
        bool bold;
    };
    TForm1& f = *Form;
    const Control controls[] = {
        {f.StartServerButton, &f, {112, 184, 137, 25}, "Запустить сервер", true},
        {f.GroupBox1, &f, {6, 8, 553, 89}, "Файлы и директории:", true},
        {f.Label1, f.GroupBox1, {8, 24, 159, 13}, "Корневая директория сервера:", false},
        {f.Edit1, f.GroupBox1, {173, 21, 369, 21}, nullptr, false},
        {f.Label2, f.GroupBox1, {8, 55, 58, 13}, "Index файл:", false},
        {f.Edit2, f.GroupBox1, {72, 52, 121, 21}, nullptr, false},
        {f.Label5, f.GroupBox1, {208, 55, 50, 13}, "Log-файл:", false},
        {f.Edit5, f.GroupBox1, {264, 52, 281, 21}, nullptr, false},
        {f.GroupBox2, &f, {6, 104, 553, 57}, "DNS и порт", true},
        {f.Label3, f.GroupBox2, {8, 24, 46, 13}, "IP адрес:", false},
        {f.Edit3, f.GroupBox2, {64, 24, 161, 21}, nullptr, false},
        {f.Label4, f.GroupBox2, {264, 24, 28, 13}, "Порт:", false},
        {f.Edit4, f.GroupBox2, {304, 24, 121, 21}, nullptr, false},
        {f.StopServerButton, &f, {320, 184, 137, 25}, "Остановить сервер", true},
        {f.StatusBar1, &f, {0, 224, 583, 25}, nullptr, false},
    };
    for (const Control& c : controls) {
        SCOPED_TRACE(c.widget->metaObject()->className() + std::string(" at ") +
                     std::to_string(c.geometry.x()) + "," + std::to_string(c.geometry.y()));
        EXPECT_EQ(c.widget->parentWidget(), c.parent);
        if (auto* label = dynamic_cast<QLabel*>(c.widget)) {
            EXPECT_EQ(label->pos(), c.geometry.topLeft());
            EXPECT_LE(label->width(), c.geometry.width()) << "caption does not fit";
            EXPECT_EQ(label->text().toStdString(), c.caption);
        } else {
            EXPECT_EQ(c.widget->geometry(), c.geometry);
        }
        if (auto* button = dynamic_cast<QPushButton*>(c.widget)) {
            EXPECT_EQ(button->text().toStdString(), c.caption);
        }
        if (auto* box = dynamic_cast<QGroupBox*>(c.widget)) {
            EXPECT_EQ(box->title().toStdString(), c.caption);
        }
        if (c.caption != nullptr) {
            EXPECT_EQ(c.widget->font().bold(), c.bold);
        }
    }
    EXPECT_EQ(Form->windowTitle().toStdString(), "QOR Server version 0.1a.");
    EXPECT_EQ(Form->size(), QSize(583, 249));
    EXPECT_EQ(Form->pos(), QPoint(454, 220));
    EXPECT_FALSE(Form->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(Form->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(Form->StatusBar1->isSizeGripEnabled());
    EXPECT_TRUE(Form->StartServerButton->isEnabled() && Form->StopServerButton->isEnabled());
    EXPECT_FALSE(QApplication::windowIcon().availableSizes().isEmpty());
}

TEST_F(Window, ResizingKeepsTheControlsInPlaceAndTheStatusBarAlongTheBottom) {
    Form->show();
    Form->resize(800, 400);
    EXPECT_EQ(Form->StartServerButton->geometry(), QRect(112, 184, 137, 25));
    EXPECT_EQ(Form->GroupBox2->geometry(), QRect(6, 104, 553, 57));
    EXPECT_EQ(Form->StatusBar1->geometry(), QRect(0, 375, 800, 25));
}

TEST_F(Window, OpensWithTheDefaultsAndCreatesNothing) {
    TempDir cwd;
    const std::string saved = std::filesystem::current_path();
    std::filesystem::current_path(cwd.Path());
    TForm1 form(Application);
    std::filesystem::current_path(saved);

    const std::string root = cwd.Path() + "/Webpages";
    EXPECT_EQ(form.Edit1->Text(), root);
    EXPECT_EQ(form.Edit2->Text(), "index.htm");
    EXPECT_EQ(form.Edit5->Text(), root + "/qorserver.log");
    EXPECT_EQ(form.Edit3->Text(), "127.0.0.1");
    EXPECT_EQ(form.Edit4->Text(), "80");
    EXPECT_EQ(form.StatusBar1->SimpleText(), W("Сервер остановлен"));
    EXPECT_STREQ(ServerSettings.RootDirectory, root.c_str());
    EXPECT_STREQ(ServerSettings.LogFilePath, (root + "/qorserver.log").c_str());
    EXPECT_STREQ(ServerSettings.ListenAddress, "127.0.0.1");
    EXPECT_EQ(ServerSettings.ListenPort, 80);
    EXPECT_TRUE(std::filesystem::is_empty(cwd.Path()));
}

TEST_F(Window, ACurrentDirectoryTooLongForItsRoomGivesADefaultRelativeToTheTop) {
    TempDir top;
    std::string deep = top.Path();
    while (deep.size() < 300)
        deep += "/" + std::string(40, 'd');
    std::filesystem::create_directories(deep);
    const std::string saved = std::filesystem::current_path();
    std::filesystem::current_path(deep);
    TForm1 form(Application);
    std::filesystem::current_path(saved);
    EXPECT_EQ(form.Edit1->Text(), "/Webpages");
    EXPECT_EQ(form.Edit5->Text(), "/Webpages/qorserver.log");
}

TEST_F(Window, FocusStartsOnTheStartButtonAndTabFollowsTheLayoutsOrder) {
    Show();
    const std::vector<QWidget*> order = {Form->StartServerButton,
                                         Form->Edit1,
                                         Form->Edit2,
                                         Form->Edit5,
                                         Form->Edit3,
                                         Form->Edit4,
                                         Form->StopServerButton,
                                         Form->StartServerButton};
    EXPECT_EQ(QApplication::focusWidget(), order[0]);
    for (std::size_t i = 1; i < order.size(); ++i) {
        Press(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), order[i]) << "step " << i;
    }
}

TEST_F(Window, EnterInAnyFieldStartsEnterOnAButtonClicksItAndEscapeDoesNothing) {
    Show();
    for (TEdit* edit : {Form->Edit1, Form->Edit2, Form->Edit5, Form->Edit3, Form->Edit4}) {
        edit->setFocus();
        Press(edit, Qt::Key_Escape);
        EXPECT_EQ(Status(), W("Сервер остановлен"));
        Press(edit, Qt::Key_Return);
        EXPECT_EQ(Status(), W("Сервер запущен"));
        Form->StopServerButton->setFocus();
        Press(Form->StopServerButton, Qt::Key_Escape);
        EXPECT_EQ(Status(), W("Сервер запущен"));
        Press(Form->StopServerButton, Qt::Key_Enter);
        EXPECT_EQ(Status(), W("Сервер остановлен"));
    }
    Form->StartServerButton->setFocus();
    Press(Form->StartServerButton, Qt::Key_Escape);
    EXPECT_EQ(Status(), W("Сервер остановлен"));
    Press(Form->StartServerButton, Qt::Key_Return);
    EXPECT_EQ(Status(), W("Сервер запущен"));
    EXPECT_TRUE(Form->isVisible());
}

TEST_F(Window, FieldsTakeNoMoreThanTheirSettingsHold) {
    Show();
    struct Field {
        TEdit* edit;
        std::size_t capacity;
    };
    for (const Field& f : {Field{Form->Edit1, 519}, Field{Form->Edit2, 259},
                           Field{Form->Edit5, 519}, Field{Form->Edit3, 24}}) {
        f.edit->clear();
        f.edit->setFocus();
        QTest::keyClicks(f.edit, QString(static_cast<int>(f.capacity) - 1, 'a'));
        QKeyEvent cyrillic(QEvent::KeyPress, 0, Qt::NoModifier, QStringLiteral("я"));
        QApplication::sendEvent(f.edit, &cyrillic); // two bytes in the system's code page
        QTest::keyClicks(f.edit, QStringLiteral("zz"));
        EXPECT_EQ(f.edit->Text(), std::string(f.capacity - 1, 'a') + "z");
    }
}

// The port text: leading blanks, a sign, or a hexadecimal prefix; nothing after the digits;
// a signed 32-bit value, of which the port keeps the low 16 bits.
TEST(PortText, ConvertsByTheToolkitsRules) {
    struct Case {
        const char* text;
        long long value; // -999999999999: a conversion error
    };
    constexpr long long Error = -999999999999;
    const Case cases[] = {
        {"80", 80},
        {"0080", 80},
        {"+80", 80},
        {"   80", 80},
        {"$50", 80},
        {"x50", 80},
        {"X50", 80},
        {"0x50", 80},
        {"0X50", 80},
        {"65616", 65616},
        {"-1", -1},
        {"0", 0},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483648LL},
        {"$FFFFFFFF", -1},
        {"0x000000050", 80},
        {"80 ", Error},
        {"8a0", Error},
        {"-", Error},
        {"+", Error},
        {"0x", Error},
        {"$", Error},
        {"2147483648", Error},
        {"-2147483649", Error},
        {"$100000000", Error},
        {"", Error},
        {"-$50", Error},
        {"+0x50", Error},
        {"\t80", Error},
        {"８０", Error},
    };
    for (const Case& c : cases) {
        if (c.value == Error) {
            EXPECT_THROW(StrToInt(c.text), EConvertError) << c.text;
        } else {
            EXPECT_EQ(StrToInt(c.text), c.value) << c.text;
            EXPECT_EQ(static_cast<std::uint16_t>(StrToInt(c.text)),
                      static_cast<std::uint16_t>(c.value));
        }
    }
}

TEST_F(Window, AnInvalidPortIsShownAsAConversionErrorAndNothingStarts) {
    const std::uint16_t portBefore = ServerSettings.ListenPort;
    const std::string newRoot = Dir / "new root";
    Form->Edit1->SetText(newRoot);
    for (const std::string text : {"abc", ""}) {
        Form->Edit4->SetText(text);
        Form->StartServerButton->click();
        const std::vector<RecordedBox> expected = {{"'" + text + "' is not a valid integer value.",
                                                    Application->Title,
                                                    win::MB_OK | win::MB_ICONERROR}};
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

TEST(TitleOfTheProgram, IsTheFileNameUpToItsFirstDotWithLaterLettersInLowerCase) {
    EXPECT_EQ(TitleFromProgramPath("/usr/bin/qorserver"), "qorserver");
    EXPECT_EQ(TitleFromProgramPath("C:\\Tools\\QORServer.v1.exe"), "Qorserver");
    EXPECT_EQ(TitleFromProgramPath("build/QorServer"), "Qorserver");
}

TEST_F(Window, RendersToAPictureForAPersonToLookAt) {
    Form->Edit1->SetText("/srv/Webpages");
    Form->Edit5->SetText("/srv/Webpages/qorserver.log");
    Form->Edit4->SetText("80");
    Form->show();
    const QString folder = QStringLiteral(QOR_SCREENSHOT_DIR);
    QDir().mkpath(folder);
    EXPECT_TRUE(Form->grab().save(folder + "/window-offscreen.png"));
}

} // namespace
