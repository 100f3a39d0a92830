// The window class library's controls on Qt Widgets: each control one widget.
#include "window/Vcl_qt.h"

#include "text/Cp1251.h"
#include "platform/Diagnostics.h"

#include <QAccessibleWidget>
#include <QApplication>
#include <QCloseEvent>
#include <QGroupBox>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QSocketNotifier>
#include <QStatusBar>
#include <QStyleOptionButton>
#include <QStyleOptionFocusRect>
#include <QStylePainter>
#include <QValidator>

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>

namespace {

QString FromWindowsText(const char* text) {
    return QString::fromStdString(cp1251::ToUtf8(text != nullptr ? text : ""));
}

std::string ToWindowsText(const QString& text) {
    return cp1251::FromUtf8(text.toStdString());
}

// The Windows dialog font of 8 points has lines 11 pixels high. Liberation Sans of 10 pixels
// has the same line height, and every caption fits the width its layout gives it (at 11
// pixels, or in DejaVu Sans, "Index файл:" and "Log-файл:" overflow their places).
QFont ToolkitFont(TFontStyle style) {
    QFont font(QStringLiteral("Liberation Sans"));
    font.setPixelSize(10);
    font.setBold(style == TFontStyle::Bold);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

// The key the window answers, if the event is one.
std::optional<TKey> WindowKey(const QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return TKey::Enter;
    case Qt::Key_Escape:
        return TKey::Escape;
    default:
        return std::nullopt;
    }
}

// Passes a key pressed in a control on to its window; whether the window has answered it.
bool PassKeyOn(const QKeyEvent* event, TWinControl* focused) {
    const std::optional<TKey> key = WindowKey(event);
    TForm* form = focused->Form();
    return key.has_value() && form != nullptr && form->KeyPressed(*key, focused);
}

// A control's widget; deleting it deletes the widget (the controls inside are gone by then).
struct QtControl : TNativeControl {
    explicit QtControl(QWidget* widget) : Widget(widget) {}
    ~QtControl() override { delete Widget; }
    QWidget* Widget;
};

QWidget* WidgetOf(const TControl* control) {
    return control != nullptr ? static_cast<QtControl*>(control->Native())->Widget : nullptr;
}

// The form: passes its new size and its end on.
class QtForm : public QWidget {
  public:
    explicit QtForm(TForm* form)
        : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                               Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                               Qt::WindowCloseButtonHint),
          Owner(form) {
        setFont(ToolkitFont(TFontStyle::Regular));
        setAutoFillBackground(true);
        setBackgroundRole(QPalette::Button); // the button-face colour
    }

  protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        Owner->Resized(width(), height());
    }
    void closeEvent(QCloseEvent* event) override {
        QWidget::closeEvent(event);
        if (event->isAccepted() && Application != nullptr)
            Application->FormClosed(Owner);
    }

  private:
    TForm* Owner;
};

// A screen reader announces the form as a window (a frame, in AT-SPI's words) named by its
// caption; of a plain widget Qt would make a filler.
QAccessibleInterface* AccessibleForm(const QString&, QObject* object) {
    if (auto* form = dynamic_cast<QtForm*>(object))
        return new QAccessibleWidget(form, QAccessible::Window);
    return nullptr;
}

class QtButton : public QPushButton {
  public:
    QtButton(TButton* button, const QString& caption, QWidget* parent)
        : QPushButton(caption, parent), Owner(button) {
        connect(this, &QPushButton::clicked, this, [this] { Owner->Click(); });
    }

  protected:
    // Both buttons are default buttons, and the style draws a default button's frame just as it
    // draws a focused one's: the button that has the focus also shows the style's focus
    // rectangle inside it, as a Windows button does, whether the focus came by the keyboard or
    // not.
    void paintEvent(QPaintEvent* event) override {
        QPushButton::paintEvent(event);
        if (!hasFocus())
            return;
        QStyleOptionButton button;
        initStyleOption(&button);
        QStyleOptionFocusRect focus;
        focus.QStyleOption::operator=(button);
        focus.state |= QStyle::State_KeyboardFocusChange;
        focus.rect = style()->subElementRect(QStyle::SE_PushButtonFocusRect, &button, this);
        focus.backgroundColor = palette().color(QPalette::Button);
        QStylePainter painter(this);
        painter.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
    }
    void keyPressEvent(QKeyEvent* event) override {
        if (PassKeyOn(event, Owner))
            return;
        if (WindowKey(event).has_value()) {
            event->ignore(); // a key the window leaves unanswered goes no further
            return;
        }
        QPushButton::keyPressEvent(event);
    }

  private:
    TButton* Owner;
};

class QtEdit : public QLineEdit {
  public:
    QtEdit(TEdit* edit, QWidget* parent) : QLineEdit(parent), Owner(edit) {}

  protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (PassKeyOn(event, Owner))
            return;
        QLineEdit::keyPressEvent(event);
    }

  private:
    TEdit* Owner;
};

// Refuses an edit whose text the field may not hold, counted in the system's code page.
class ByteCapacityValidator : public QValidator {
  public:
    ByteCapacityValidator(const TEdit* edit, QObject* parent) : QValidator(parent), Owner(edit) {}
    State validate(QString& input, int&) const override {
        return Owner->Holds(input.toLocal8Bit().toStdString()) ? Acceptable : Invalid;
    }

  private:
    const TEdit* Owner;
};

// ---- The end of the session

// The signals by which a session ends the program: SIGTERM (a logout, a shutdown, kill),
// SIGHUP (the terminal it was started from has gone), SIGINT (Ctrl-C there).
constexpr int EndingSignals[] = {SIGTERM, SIGHUP, SIGINT};
constexpr std::size_t EndingSignalCount = std::size(EndingSignals);

// The pipe through which such a signal wakes the event loop: made once, before the handler is
// first installed, and left open until the process ends. A handler may still be running on
// another thread while the toolkit ends; had the pipe been closed then, the handler could write
// its byte into whatever the system next gave that number to (a client socket, the log). The
// handler reads the write end's number alone: a lock-free atomic, written once. The read end
// is the window thread's.
std::atomic<int> SignalWriteEnd{-1};
int SignalReadEnd = -1;
static_assert(std::atomic<int>::is_always_lock_free, "read by a signal handler");

// The application whose event loop runs; none outside Run.
std::atomic<TApplication*> RunningApplication{nullptr};

// The end of the session does not wait for the toolkit. The signal closes the log first and
// then asks the event loop to end, as closing the window does; but the window thread may be
// held where nothing of ours can reach it (a round trip to the display, a call of the toolkit's
// own on the session's message bus, its handlers of the loop's end), and a session that is
// ending gives the program only seconds before it kills it. So the signal also wakes a watch
// thread of the process's own: should the process still run a few seconds later, that thread
// does the session's end itself (the log reaches the disk, under the log's own lock) and ends
// the process, as the window thread would have.
constexpr long SessionEndBoundSeconds = 3;

// What the session's end must do before the process ends (the application's OnSessionEnd),
// kept apart from the application object, which may be gone by then. Guarded by its lock.
std::mutex SessionEndLock;
std::function<void()> SessionEndWork;

// Posted by the handlers (sem_post is async-signal-safe), waited on by the watch thread, which
// each process that runs the event loop starts for itself (a child made by fork has none of its
// parent's threads). Written by the window thread before the handlers are installed.
sem_t SessionEnded;
std::atomic<pid_t> WatchProcess{0};

void* WatchTheSessionsEnd(void*) {
    while (::sem_wait(&SessionEnded) != 0) {
        // interrupted by a signal: wait on
    }
    timespec bound{SessionEndBoundSeconds, 0};
    while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &bound, &bound) != 0) {
    }
    {
        std::lock_guard<std::mutex> guard(SessionEndLock);
        if (SessionEndWork)
            SessionEndWork();
    }
    std::fflush(nullptr);
    std::_Exit(0);
}

// For the window thread, before the handlers can run: this process's watch thread.
void PrepareSessionEndWatch(const std::function<void()>& work) {
    {
        std::lock_guard<std::mutex> guard(SessionEndLock);
        SessionEndWork = work;
    }
    if (WatchProcess.load() == ::getpid())
        return;
    pthread_t watcher;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    const bool started = ::sem_init(&SessionEnded, 0, 0) == 0 &&
                         ::pthread_create(&watcher, &attributes, WatchTheSessionsEnd, nullptr) == 0;
    pthread_attr_destroy(&attributes);
    if (!started) {
        platform::ReportProblem("no watch of the session's end: a window thread held up could keep "
                                "the program from ending");
        return;
    }
    WatchProcess.store(::getpid());
}

// Does nothing a signal handler may not: one byte into the pipe, whose other end the event
// loop watches, and the watch thread woken.
void WakeTheEventLoop(int) {
    const int saved = errno;
    const char byte = 1;
    if (::write(SignalWriteEnd.load(), &byte, 1) < 0) {
        // the pipe is full: the loop has been woken already
    }
    if (WatchProcess.load() == ::getpid())
        ::sem_post(&SessionEnded);
    errno = saved;
}

void DrainSignalPipe() {
    char bytes[16];
    while (::read(SignalReadEnd, bytes, sizeof bytes) > 0) {
    }
}

// While it lives, a session-ending signal ends the event loop, and Run returns as after the
// window has been closed. It is made by the first Run and lives until the toolkit ends, after
// the program has closed its log: a logout sends SIGTERM and SIGHUP together, and the second
// must not kill the program while it is still ending. A signal the program was started
// ignoring (nohup, a shell's background job) stays ignored.
class SessionEndSignals {
  public:
    SessionEndSignals() {
        if (SignalReadEnd < 0) {
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
                platform::ReportProblem(
                    "no pipe for the signals that end the session: they end the "
                    "program without its log");
                return;
            }
            SignalReadEnd = ends[0];
            SignalWriteEnd.store(ends[1]);
        }
        DrainSignalPipe(); // a byte from a toolkit that has ended is not this one's to act on
        Notifier = std::make_unique<QSocketNotifier>(SignalReadEnd, QSocketNotifier::Read);
        QObject::connect(Notifier.get(), &QSocketNotifier::activated, [] {
            DrainSignalPipe();
            // The log first: whatever the toolkit does on its way out, the entries are on disk.
            if (TApplication* application = RunningApplication.load())
                application->EndSession();
            QCoreApplication::exit(0); // every event loop, a message box's too
        });
        struct sigaction action {};
        action.sa_handler = WakeTheEventLoop;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART; // the server's threads' calls go on undisturbed
        for (std::size_t i = 0; i < EndingSignalCount; ++i) {
            ::sigaction(EndingSignals[i], nullptr, &Previous[i]);
            Installed[i] = Previous[i].sa_handler != SIG_IGN &&
                           ::sigaction(EndingSignals[i], &action, nullptr) == 0;
        }
    }
    ~SessionEndSignals() {
        for (std::size_t i = 0; i < EndingSignalCount; ++i)
            if (Installed[i])
                ::sigaction(EndingSignals[i], &Previous[i], nullptr);
        Notifier.reset(); // the pipe stays open: see SignalWriteEnd
    }
    SessionEndSignals(const SessionEndSignals&) = delete;
    SessionEndSignals& operator=(const SessionEndSignals&) = delete;

  private:
    std::unique_ptr<QSocketNotifier> Notifier;
    struct sigaction Previous[EndingSignalCount] = {};
    bool Installed[EndingSignalCount] = {};
};

// Qt ends the process with exit() where the window cannot go on: when the connection to the
// display is lost, it exits with status 1 from inside the event loop. The application's
// session end runs first; then the process ends at once with that status, without the
// destructors of static objects, which the server's threads may still be using. An exit()
// outside Run is left to run its course.
void EndWithTheToolkit(int status, void*) {
    TApplication* application = RunningApplication.exchange(nullptr);
    if (application == nullptr)
        return;
    application->EndSession();
    std::fflush(nullptr);
    std::_Exit(status);
}

struct QtApplication : TNativeApplication {
    std::unique_ptr<QApplication> Toolkit;      // none when the process made its own already
    std::unique_ptr<SessionEndSignals> Signals; // from the first Run; goes before the toolkit
};

// For the time of Run: the ends of the session that do not pass through the window.
class SessionEndWatch {
  public:
    SessionEndWatch(TApplication& application, QtApplication& toolkit) {
        PrepareSessionEndWatch(application.OnSessionEnd);
        if (!toolkit.Signals)
            toolkit.Signals = std::make_unique<SessionEndSignals>();
        static const bool registered = ::on_exit(EndWithTheToolkit, nullptr) == 0;
        if (!registered)
            platform::ReportProblem(
                "no exit handler: a lost display ends the program without its log");
        RunningApplication.store(&application);
    }
    ~SessionEndWatch() { RunningApplication.store(nullptr); }
    SessionEndWatch(const SessionEndWatch&) = delete;
    SessionEndWatch& operator=(const SessionEndWatch&) = delete;
};

} // namespace

QWidget* QtWidgetOf(const TControl& control) {
    return WidgetOf(&control);
}

int SessionEndSignalDescriptor() {
    return SignalWriteEnd.load();
}

// ---- Controls

TRect TControl::BoundsRect() const {
    const QWidget* widget = WidgetOf(this);
    if (widget->isWindow()) // the frame's place, and the client area's size
        return {widget->x(), widget->y(), widget->width(), widget->height()};
    const QRect place = widget->geometry();
    return {place.x(), place.y(), place.width(), place.height()};
}

std::string TControl::Caption() const {
    const QWidget* widget = WidgetOf(this);
    if (widget->isWindow())
        return ToWindowsText(widget->windowTitle());
    if (const auto* button = qobject_cast<const QPushButton*>(widget))
        return ToWindowsText(button->text());
    if (const auto* label = qobject_cast<const QLabel*>(widget))
        return ToWindowsText(label->text());
    if (const auto* box = qobject_cast<const QGroupBox*>(widget))
        return ToWindowsText(box->title());
    return {};
}

void TWinControl::SetFocus() {
    WidgetOf(this)->setFocus();
}

bool TWinControl::Focused() const {
    return WidgetOf(this)->hasFocus();
}

TForm::TForm(TComponent*) : TWinControl(nullptr) {
    NativePart = std::make_unique<QtControl>(new QtForm(this));
}

TForm::~TForm() = default;

void TForm::SetCaption(const char* text) {
    WidgetOf(this)->setWindowTitle(FromWindowsText(text));
}

void TForm::SetBounds(int left, int top, int clientWidth, int clientHeight) {
    QWidget* widget = WidgetOf(this);
    widget->resize(clientWidth, clientHeight);
    widget->move(left, top);
}

void TForm::Show() {
    WidgetOf(this)->show();
}

bool TForm::Visible() const {
    return WidgetOf(this)->isVisible();
}

void TForm::Close() {
    QMetaObject::invokeMethod(WidgetOf(this), &QWidget::close, Qt::QueuedConnection);
}

void TControl::SetBoundsRect(const TRect& bounds) {
    WidgetOf(this)->setGeometry(bounds.Left, bounds.Top, bounds.Width, bounds.Height);
}

void TForm::FocusOrderChanged() {
    const std::vector<TWinControl*> order = FocusOrder();
    for (std::size_t i = 1; i < order.size(); ++i)
        QWidget::setTabOrder(WidgetOf(order[i - 1]), WidgetOf(order[i]));
}

TButton::TButton(TWinControl* parent, const char* caption, int left, int top, int width, int height)
    : TWinControl(parent) {
    auto* button = new QtButton(this, FromWindowsText(caption), WidgetOf(parent));
    NativePart = std::make_unique<QtControl>(button);
    button->setFont(ToolkitFont(TFontStyle::Bold));
    button->setGeometry(left, top, width, height);
    button->setFocusPolicy(Qt::StrongFocus);
    button->setAutoDefault(false);
}

// Outside a dialog, Qt draws the frame of every default button.
const bool TForm::ToolkitDrawsOneDefaultFrame = false;

void TButton::ShowDefaultFrame(bool shown) {
    static_cast<QPushButton*>(WidgetOf(this))->setDefault(shown);
}

TEdit::TEdit(TWinControl* parent, int left, int top, int width, int height) : TWinControl(parent) {
    auto* edit = new QtEdit(this, WidgetOf(parent));
    NativePart = std::make_unique<QtControl>(edit);
    edit->setFont(ToolkitFont(TFontStyle::Regular));
    edit->setGeometry(left, top, width, height);
    edit->setValidator(new ByteCapacityValidator(this, edit));
}

std::string TEdit::Text() const {
    return static_cast<QLineEdit*>(WidgetOf(this))->text().toLocal8Bit().toStdString();
}

void TEdit::SetNativeText(const std::string& text) {
    static_cast<QLineEdit*>(WidgetOf(this))
        ->setText(QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size())));
}

TLabel::TLabel(TWinControl* parent, const char* caption, int left, int top) : TControl(parent) {
    auto* label = new QLabel(FromWindowsText(caption), WidgetOf(parent));
    NativePart = std::make_unique<QtControl>(label);
    label->setFont(ToolkitFont(TFontStyle::Regular));
    label->move(left, top);
    label->adjustSize();
}

void TLabel::NameFocusControl() {
    static_cast<QLabel*>(WidgetOf(this))->setBuddy(WidgetOf(FocusControl()));
}

TGroupBox::TGroupBox(TWinControl* parent, const char* caption, int left, int top, int width,
                     int height)
    : TWinControl(parent) {
    auto* box = new QGroupBox(FromWindowsText(caption), WidgetOf(parent));
    NativePart = std::make_unique<QtControl>(box);
    box->setFont(ToolkitFont(TFontStyle::Bold)); // the caption; its controls set their own font
    box->setGeometry(left, top, width, height);
    box->setFocusPolicy(Qt::NoFocus);
}

TStatusBar::TStatusBar(TWinControl* parent, int height) : TControl(parent) {
    QWidget* window = WidgetOf(parent);
    auto* bar = new QStatusBar(window);
    NativePart = std::make_unique<QtControl>(bar);
    bar->setSizeGripEnabled(true);
    auto* text = new QLabel(bar);
    text->setObjectName(QStringLiteral("SimpleText"));
    text->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    bar->addWidget(text, 1);
    bar->setFixedHeight(height);
    if (TForm* form = Form())
        form->Resized(window->width(), window->height());
}

void TStatusBar::SetSimpleText(const char* text) {
    WidgetOf(this)
        ->findChild<QLabel*>(QStringLiteral("SimpleText"))
        ->setText(FromWindowsText(text));
}

std::string TStatusBar::SimpleText() const {
    return ToWindowsText(WidgetOf(this)->findChild<QLabel*>(QStringLiteral("SimpleText"))->text());
}

// ---- Application

TApplication::TApplication() : TComponent(nullptr) {}

TApplication::~TApplication() {
    Terminate();
}

void TApplication::Initialize(int& argc, char** argv) {
    Title = TitleFromProgramPath(argc > 0 ? argv[0] : "");
    auto toolkit = std::make_unique<QtApplication>();
    if (QApplication::instance() == nullptr)
        toolkit->Toolkit = std::make_unique<QApplication>(argc, argv);
    Toolkit = std::move(toolkit);
    QApplication::setApplicationName(FromWindowsText(Title.c_str()));
    // MAINICON: the program's own pictures, at nine sizes.
    QIcon icon;
    for (const int size : {16, 20, 24, 32, 40, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/MAINICON/qor-%1.png").arg(size), QSize(size, size));
    QApplication::setWindowIcon(icon);
    QApplication::setFont(ToolkitFont(TFontStyle::Regular));
    QAccessible::installFactory(AccessibleForm); // installed once, however often it is called
    // The main form's end alone ends the event loop (FormClosed), not the last window's.
    QApplication::setQuitOnLastWindowClosed(false);
}

void TApplication::RunEventLoop() {
    const SessionEndWatch watch(*this, static_cast<QtApplication&>(*Toolkit));
    QApplication::exec();
}

void TApplication::EndEventLoop() {
    QApplication::quit();
}

void TApplication::ProcessMessages() {
    QApplication::processEvents();
}

void TApplication::Terminate() {
    delete MainForm;
    MainForm = nullptr;
    Toolkit.reset();
}
