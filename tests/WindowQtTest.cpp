// What only Qt shows of the main window: fonts, window flags and icon, the keyboard as Qt's
// test tools drive it, a picture of the window for a person to look at, and the ends of the
// session that do not pass through the window.
#include "WindowTestSupport.h"

#include "log/EventLog.h"
#include "log/LogMessages.h"
#include "window/SessionEnd_posix.h"
#include "window/Vcl_qt.h"

#include <QAccessible>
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

std::string ToWindows(const QString& text) {
    return W(text.toStdString());
}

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

// What a screen reader reads: each field by its label's text, the form as a window named by its
// caption, the buttons by their captions.
TEST_F(QtWindow, AScreenReaderReadsEachFieldByItsLabelAndTheFormAsAWindow) {
    TForm1& f = *Form;
    const auto name = [this](const TControl* control) {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(Q(control));
        return accessible != nullptr ? ToWindows(accessible->text(QAccessible::Name)) : "";
    };
    struct Named {
        TControl* control;
        const char* name;
    };
    for (const Named& n :
         {Named{f.Edit1, "Корневая директория сервера:"}, Named{f.Edit2, "Index файл:"},
          Named{f.Edit5, "Log-файл:"}, Named{f.Edit3, "IP адрес:"}, Named{f.Edit4, "Порт:"},
          Named{f.StartServerButton, "Запустить сервер"},
          Named{f.StopServerButton, "Остановить сервер"},
          Named{Form.get(), "QOR Server version 0.1a."}})
        EXPECT_EQ(name(n.control), W(n.name));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(Q(Form.get()))->role(), QAccessible::Window);
}

// The keyboard alone: once a box the program shows (here the conversion error of a port that is
// not a number) has been closed with Enter, the window is active again, the control that had
// the focus has it again, and the keys typed next reach it.
TEST_F(QtWindow, AfterABoxClosedWithEnterTheFocusIsBackWhereItWas) {
    Show();
    const PlatformBoxes boxes;
    Form->Edit4->SetText("abc");
    for (TWinControl* control :
         std::initializer_list<TWinControl*>{Form->Edit4, Form->StartServerButton, Form->Edit1}) {
        SCOPED_TRACE(control == Form->StartServerButton ? "the start button" : "a field");
        control->SetFocus();
        ASSERT_TRUE(QTest::qWaitFor([&] { return control->Focused(); }));
        // Enter on the box once it shows; should it never close, the deadline closes it.
        bool answered = false;
        QTimer enter;
        QObject::connect(&enter, &QTimer::timeout, [&] {
            if (QWidget* box = QApplication::activeModalWidget()) {
                enter.stop();
                QTest::keyClick(box->windowHandle(), Qt::Key_Return);
                answered = true;
            }
        });
        enter.start(10);
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, [] {
            if (QWidget* box = QApplication::activeModalWidget())
                box->close();
        });
        deadline.start(10000);
        Form->StartServerButton->Click();
        ASSERT_TRUE(answered) << "the box never showed, or never took Enter";
        EXPECT_TRUE(QTest::qWaitFor([&] {
            return QApplication::activeWindow() == Q(Form.get()) && control->Focused();
        })) << "active: "
            << QApplication::activeWindow() << ", focus: " << QApplication::focusWidget();
        if (auto* edit = dynamic_cast<TEdit*>(control)) {
            const std::string before = edit->Text();
            QTest::keyClick(Q(Form.get())->windowHandle(), Qt::Key_End);
            QTest::keyClick(Q(Form.get())->windowHandle(), Qt::Key_9);
            EXPECT_EQ(edit->Text(), before + "9");
            edit->SetText(before);
        }
    }
    EXPECT_EQ(Status(), W("Сервер остановлен"));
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
