// The window class library stand-in on Qt Widgets.
#include "platform/Vcl.h"

#include "platform/Cp1251.h"
#include "platform/MessageBox.h"

#include <QApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QMessageBox>
#include <QResizeEvent>
#include <QValidator>

#include <atomic>
#include <cstring>

TApplication* Application = nullptr;

namespace {

QString FromWindowsText(const char* text) {
    return QString::fromStdString(cp1251::ToUtf8(text != nullptr ? text : ""));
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

// Refuses a text longer than a number of bytes in the system's code page.
class ByteCapacityValidator : public QValidator {
  public:
    ByteCapacityValidator(int bytes, QObject* parent) : QValidator(parent), Bytes(bytes) {}
    State validate(QString& input, int&) const override {
        return input.toLocal8Bit().size() <= Bytes ? Acceptable : Invalid;
    }

  private:
    int Bytes;
};

bool IsEnter(const QKeyEvent* event) {
    return event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
}

std::atomic<win::MessageBoxHandler> BoxHandler{nullptr}; // replaced by tests only

} // namespace

// ---- Message boxes

namespace win {

void SetMessageBoxHandler(MessageBoxHandler handler) {
    BoxHandler.store(handler);
}

int MessageBoxA(HWND, const char* text, const char* caption, UINT type) {
    if (const MessageBoxHandler handler = BoxHandler.load())
        return handler(text, caption, type);
    QMessageBox box((type & MB_ICONERROR) != 0 ? QMessageBox::Critical : QMessageBox::NoIcon,
                    FromWindowsText(caption), FromWindowsText(text), QMessageBox::Ok);
    box.exec();
    return IDOK;
}

} // namespace win

// ---- Form

TForm::TForm(TComponent* owner)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                           Qt::WindowCloseButtonHint),
      TComponent(owner) {
    setFont(ToolkitFont(TFontStyle::Regular));
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Button); // the button-face colour
}

void TForm::SetCaption(const char* text) {
    setWindowTitle(FromWindowsText(text));
}

void TForm::SetBounds(int left, int top, int clientWidth, int clientHeight) {
    resize(clientWidth, clientHeight);
    move(left, top);
}

void TForm::ClickDefaultButton() {
    // The window's order is the order the controls were made in.
    for (QObject* child : children()) {
        auto* button = dynamic_cast<TButton*>(child);
        if (button != nullptr && button->isDefault()) {
            button->click();
            return;
        }
    }
}

void TForm::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    for (QObject* child : children())
        if (auto* bar = dynamic_cast<TStatusBar*>(child))
            bar->setGeometry(0, height() - bar->height(), width(), bar->height());
}

// ---- Controls

TButton::TButton(QWidget* parent, const char* caption, int left, int top, int width, int height)
    : QPushButton(FromWindowsText(caption), parent) {
    setFont(ToolkitFont(TFontStyle::Bold));
    setGeometry(left, top, width, height);
    setFocusPolicy(Qt::StrongFocus);
    setAutoDefault(false);
    // A click is dispatched like the toolkit does: an exception that leaves the handler is
    // caught here and shown by the application's exception display.
    connect(this, &QPushButton::clicked, this, [this] {
        try {
            if (OnClick)
                OnClick(this);
        } catch (const Exception& e) {
            Application->ShowException(&e);
        } catch (...) {
            const Exception e("");
            Application->ShowException(&e);
        }
    });
}

void TButton::SetDefaultButton(bool isDefault) {
    setDefault(isDefault);
}

void TButton::keyPressEvent(QKeyEvent* event) {
    if (IsEnter(event)) {
        click();
        return;
    }
    if (event->key() == Qt::Key_Escape) {
        event->ignore(); // no button answers Escape
        return;
    }
    QPushButton::keyPressEvent(event);
}

TEdit::TEdit(QWidget* parent, int left, int top, int width, int height) : QLineEdit(parent) {
    setFont(ToolkitFont(TFontStyle::Regular));
    setGeometry(left, top, width, height);
}

std::string TEdit::Text() const {
    return text().toLocal8Bit().toStdString();
}

void TEdit::SetText(const std::string& text) {
    setText(QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size())));
}

void TEdit::SetCapacity(int bytes) {
    setValidator(new ByteCapacityValidator(bytes, this));
}

void TEdit::keyPressEvent(QKeyEvent* event) {
    if (IsEnter(event)) {
        if (auto* form = dynamic_cast<TForm*>(window()))
            form->ClickDefaultButton();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

TLabel::TLabel(QWidget* parent, const char* caption, int left, int top)
    : QLabel(FromWindowsText(caption), parent) {
    setFont(ToolkitFont(TFontStyle::Regular));
    move(left, top);
    adjustSize();
}

TGroupBox::TGroupBox(QWidget* parent, const char* caption, int left, int top, int width, int height)
    : QGroupBox(FromWindowsText(caption), parent) {
    setFont(ToolkitFont(TFontStyle::Bold)); // the caption; its controls set their own font
    setGeometry(left, top, width, height);
    setFocusPolicy(Qt::NoFocus);
}

TStatusBar::TStatusBar(QWidget* parent, int height) : QStatusBar(parent) {
    setSizeGripEnabled(true);
    TextLabel = new QLabel(this);
    TextLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    addWidget(TextLabel, 1);
    setFixedHeight(height);
    setGeometry(0, parent->height() - height, parent->width(), height);
}

void TStatusBar::SetSimpleText(const char* text) {
    TextLabel->setText(FromWindowsText(text));
}

std::string TStatusBar::SimpleText() const {
    return cp1251::FromUtf8(TextLabel->text().toStdString());
}

// ---- Application

std::string TitleFromProgramPath(const char* path) {
    std::string name = path != nullptr ? path : "";
    const std::size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos)
        name.erase(0, slash + 1);
    const std::size_t dot = name.find('.');
    if (dot != std::string::npos)
        name.erase(dot);
    for (std::size_t i = 1; i < name.size(); ++i)
        if (name[i] >= 'A' && name[i] <= 'Z')
            name[i] = static_cast<char>(name[i] - 'A' + 'a');
    return name;
}

TApplication::TApplication() : TComponent(nullptr) {}

TApplication::~TApplication() {
    Terminate();
}

void TApplication::Initialize(int& argc, char** argv) {
    Title = TitleFromProgramPath(argc > 0 ? argv[0] : "");
    if (QApplication::instance() == nullptr)
        Toolkit = std::make_unique<QApplication>(argc, argv);
    QApplication::setApplicationName(FromWindowsText(Title.c_str()));
    // MAINICON: the program's own pictures, at eight sizes.
    QIcon icon;
    for (const int size : {16, 20, 24, 32, 40, 48, 64, 128})
        icon.addFile(QStringLiteral(":/MAINICON/qor-%1.png").arg(size), QSize(size, size));
    QApplication::setWindowIcon(icon);
    QApplication::setFont(ToolkitFont(TFontStyle::Regular));
}

void TApplication::Run() {
    if (MainForm == nullptr)
        return;
    MainForm->show();
    QApplication::exec();
}

void TApplication::ShowException(const Exception* exception) {
    std::string text = exception != nullptr ? exception->Message() : std::string();
    if (!text.empty() && static_cast<unsigned char>(text.back()) > '.')
        text += '.';
    win::MessageBoxA(nullptr, text.c_str(), Title.c_str(), win::MB_OK | win::MB_ICONERROR);
}

void TApplication::Terminate() {
    delete MainForm;
    MainForm = nullptr;
    Toolkit.reset();
}
