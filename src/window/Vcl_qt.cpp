// The window class library's controls on Qt Widgets: each control one widget.
#include "window/Vcl_qt.h"

#include "window/SessionEnd_posix.h"

#include "platform/Diagnostics.h"
#include "text/Cp1251.h"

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

#include <functional>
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

struct QtApplication : TNativeApplication {
    std::unique_ptr<QApplication> Toolkit; // none when the process made its own already
    // From the first Run; they go before the toolkit, the signals' handlers first.
    std::unique_ptr<QSocketNotifier> SignalNotifier;
    std::unique_ptr<SessionEndSignals> Signals;
};

} // namespace

QWidget* QtWidgetOf(const TControl& control) {
    return WidgetOf(&control);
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
    const SessionEndWatch watch(*this);
    auto& toolkit = static_cast<QtApplication&>(*Toolkit);
    if (!toolkit.Signals) {
        toolkit.Signals = std::make_unique<SessionEndSignals>();
        if (toolkit.Signals->ReadEnd() >= 0) {
            toolkit.SignalNotifier = std::make_unique<QSocketNotifier>(toolkit.Signals->ReadEnd(),
                                                                       QSocketNotifier::Read);
            QObject::connect(toolkit.SignalNotifier.get(), &QSocketNotifier::activated, [] {
                SessionEndSignalled();
                QCoreApplication::exit(0); // every event loop, a message box's too
            });
        }
    }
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
