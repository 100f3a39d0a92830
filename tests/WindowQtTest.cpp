// What only Qt shows of the main window: fonts, window flags and icon, the keyboard as Qt's
// test tools drive it, a picture of the window for a person to look at, and the ends of the
// session that do not pass through the window.
#include "WindowTestSupport.h"

#include "log/EventLog.h"
#include "log/LogMessages.h"
#include "platform/Vcl_qt.h"

#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

using namespace testing_support;
using namespace testing_support::expected_log;

namespace {

class QtWindow : public WindowFixture {
  protected:
    QWidget* Q(const TControl* control) const { return QtWidgetOf(*control); }
    void Show() {
        Form->Show();
        Q(Form.get())->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(Q(Form.get())));
    }
    static void Press(QWidget* widget, Qt::Key key) { QTest::keyClick(widget, key); }
};

TEST_F(QtWindow, ButtonsAndGroupCaptionsAreBoldTheRestRegularAndTheFrameHasNoMaximize) {
    TForm1& f = *Form;
    // The font is chosen so that every label keeps to the width the layout gives it.
    struct Label {
        TLabel* label;
        int width;
    };
    for (const Label& l : {Label{f.Label1, 159}, Label{f.Label2, 58}, Label{f.Label5, 50},
                           Label{f.Label3, 46}, Label{f.Label4, 28}})
        EXPECT_LE(l.label->BoundsRect().Width, l.width) << l.label->Caption();
    for (TControl* bold : std::initializer_list<TControl*>{f.StartServerButton, f.StopServerButton,
                                                           f.GroupBox1, f.GroupBox2})
        EXPECT_TRUE(Q(bold)->font().bold()) << bold->Caption();
    for (TControl* regular : std::initializer_list<TControl*>{f.Label1, f.Label2, f.Label3,
                                                              f.Label4, f.Label5, f.Edit1})
        EXPECT_FALSE(Q(regular)->font().bold()) << regular->Caption();
    const Qt::WindowFlags flags = Q(Form.get())->windowFlags();
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(static_cast<QStatusBar*>(Q(f.StatusBar1))->isSizeGripEnabled());
    EXPECT_TRUE(Q(f.StartServerButton)->isEnabled() && Q(f.StopServerButton)->isEnabled());
    // Outside a dialog Qt draws every default button's frame.
    EXPECT_TRUE(static_cast<QPushButton*>(Q(f.StartServerButton))->isDefault() &&
                static_cast<QPushButton*>(Q(f.StopServerButton))->isDefault());
    EXPECT_FALSE(QApplication::windowIcon().availableSizes().isEmpty());

    // The window as drawn, for a person to look at.
    Form->Edit1->SetText("/srv/Webpages");
    Form->Edit5->SetText("/srv/Webpages/qorserver.log");
    Form->Edit4->SetText("80");
    Form->Show();
    const QString folder = QStringLiteral(QOR_SCREENSHOT_DIR);
    QDir().mkpath(folder);
    Q(Form.get())->grab().save(folder + "/window-offscreen.png");
}

TEST_F(QtWindow, FocusStartsOnTheStartButtonAndTabFollowsTheLayoutsOrder) {
    Show();
    const std::vector<TControl*> order = {Form->StartServerButton,
                                          Form->Edit1,
                                          Form->Edit2,
                                          Form->Edit5,
                                          Form->Edit3,
                                          Form->Edit4,
                                          Form->StopServerButton,
                                          Form->StartServerButton};
    EXPECT_TRUE(Form->StartServerButton->Focused());
    for (std::size_t i = 1; i < order.size(); ++i) {
        Press(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), Q(order[i])) << "step " << i;
    }
}

TEST_F(QtWindow, EnterInAnyFieldStartsEnterOnAButtonClicksItAndEscapeDoesNothing) {
    Show();
    for (TEdit* edit : {Form->Edit1, Form->Edit2, Form->Edit5, Form->Edit3, Form->Edit4}) {
        edit->SetFocus();
        Press(Q(edit), Qt::Key_Escape);
        EXPECT_EQ(Status(), W("Сервер остановлен"));
        Press(Q(edit), Qt::Key_Return);
        EXPECT_EQ(Status(), W("Сервер запущен"));
        Form->StopServerButton->SetFocus();
        Press(Q(Form->StopServerButton), Qt::Key_Escape);
        EXPECT_EQ(Status(), W("Сервер запущен"));
        Press(Q(Form->StopServerButton), Qt::Key_Enter);
        EXPECT_EQ(Status(), W("Сервер остановлен"));
    }
    Form->StartServerButton->SetFocus();
    Press(Q(Form->StartServerButton), Qt::Key_Escape);
    EXPECT_EQ(Status(), W("Сервер остановлен"));
    Press(Q(Form->StartServerButton), Qt::Key_Return);
    EXPECT_EQ(Status(), W("Сервер запущен"));
    EXPECT_TRUE(Form->Visible());
}

TEST_F(QtWindow, FieldsTakeNoMoreThanTheirSettingsHold) {
    Show();
    struct Field {
        TEdit* edit;
        std::size_t capacity;
    };
    for (const Field& f : {Field{Form->Edit1, 519}, Field{Form->Edit2, 259},
                           Field{Form->Edit5, 519}, Field{Form->Edit3, 24}}) {
        auto* edit = static_cast<QLineEdit*>(Q(f.edit));
        edit->clear();
        edit->setFocus();
        QTest::keyClicks(edit, QString(static_cast<int>(f.capacity) - 1, 'a'));
        QKeyEvent cyrillic(QEvent::KeyPress, 0, Qt::NoModifier, QStringLiteral("я"));
        QApplication::sendEvent(edit, &cyrillic); // two bytes in the system's code page
        QTest::keyClicks(edit, QStringLiteral("zz"));
        EXPECT_EQ(f.edit->Text(), std::string(f.capacity - 1, 'a') + "z");
    }
}

// The ends of the session that do not pass through the window, each in a child process: a
// signal makes Run return, after which the program's entry closes the log as when the window
// is closed; the toolkit's exit() from inside the loop, as on a lost display, puts the log on
// disk before the process ends, with the toolkit's status.
TEST_F(QtWindow, TheEndsOfTheSessionLeaveTheLogOnDisk) {
    const FixedClock clock(SampleTime());
    ASSERT_TRUE(OpenLog(LogPath.c_str()));
    WriteLogEntry(logtext::Started.c_str()); // waits in the stream's buffer
    Application->MainForm = Form.get();
    Application->OnSessionEnd = CloseLog;
    struct End {
        const char* how;
        int signal; // none: the toolkit's exit(1)
        int status;
    };
    for (const End& end : {End{"SIGTERM", SIGTERM, 0}, End{"SIGHUP", SIGHUP, 0},
                           End{"SIGINT", SIGINT, 0}, End{"exit(1)", 0, 1}}) {
        SCOPED_TRACE(end.how);
        EXPECT_EXIT(
            {
                QTimer::singleShot(0, [&end] {
                    if (end.signal != 0)
                        ::raise(end.signal);
                    else
                        std::exit(1);
                });
                Application->Run();
                CloseLog(); // the program's entry, once Run has returned
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(end.status), "");
        EXPECT_EQ(Log(), Entry(" - Сервер запущен!"));
        WriteFile(LogPath, ""); // the next child has the same buffer to write
    }
    Application->MainForm = nullptr;
    Application->OnSessionEnd = nullptr;
}

// A session-ending signal while the window thread is held where nothing of the program's can
// reach it (a round trip to the display, a call of the toolkit's own): the program ends all the
// same, within seconds, with every entry on disk, as a session that is ending expects.
TEST_F(QtWindow, ASessionEndingSignalEndsTheProgramAlsoWhileTheWindowThreadIsHeld) {
    const FixedClock clock(SampleTime());
    ASSERT_TRUE(OpenLog(LogPath.c_str()));
    WriteLogEntry(logtext::Started.c_str()); // waits in the stream's buffer
    Application->MainForm = Form.get();
    Application->OnSessionEnd = CloseLog;
    EXPECT_EXIT(
        {
            ::alarm(30); // a program that never ends fails the test instead of hanging it
            QTimer::singleShot(0, [] {
                ::raise(SIGTERM);
                for (;;) // held: the event loop never runs again
                    ::pause();
            });
            Application->Run();
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(Log(), Entry(" - Сервер запущен!"));
    Application->MainForm = nullptr;
    Application->OnSessionEnd = nullptr;
}

// A session-ending signal's handler may be running on another thread while the toolkit ends:
// the descriptor it writes its byte into must stay the signal pipe's until the process ends,
// never closed and given to a file, a client socket or the log opened afterwards. Seen in a
// child process whose toolkit has ended, with the handler that was installed while it ran.
TEST_F(QtWindow, TheSignalPipeOutlivesTheToolkitAndALateHandlerWritesIntoItAlone) {
    Application->MainForm = Form.get();
    const std::string opened = Dir / "opened after";
    const auto child = [&] {
        int descriptor = -1;
        struct sigaction installed {};
        QTimer::singleShot(0, [&] {
            descriptor = SessionEndSignalDescriptor();
            ::sigaction(SIGTERM, nullptr, &installed);
            QCoreApplication::exit(0);
        });
        Application->Run();
        Application->MainForm = Form.release();
        Application->Terminate(); // the toolkit ends, and with it the signals' watch
        const int file = ::open(opened.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        struct stat pipe {};
        if (descriptor < 0 || ::fstat(descriptor, &pipe) != 0 || !S_ISFIFO(pipe.st_mode) ||
            file == descriptor) {
            std::fprintf(stderr, "the signal pipe was closed with the toolkit\n");
            return 1;
        }
        int before = 0;
        int after = 0;
        ::ioctl(descriptor, FIONREAD, &before);
        installed.sa_handler(SIGTERM); // a handler that was still running
        ::ioctl(descriptor, FIONREAD, &after);
        struct stat written {};
        ::fstat(file, &written);
        if (after != before + 1 || written.st_size != 0) {
            std::fprintf(stderr, "the late handler's byte went astray\n");
            return 2;
        }
        return 0;
    };
    EXPECT_EXIT(std::_Exit(child()), ::testing::ExitedWithCode(0), "");
    Application->MainForm = nullptr;
}

} // namespace
