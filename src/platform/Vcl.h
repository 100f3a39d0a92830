// Stand-in for the parts of the Windows window class library the program uses: the application
// object, a form, push buttons, edit fields, labels, group boxes, a status bar, the exception
// types and the string-to-integer conversion. A thin layer over Qt Widgets.
//
// Texts: captions, status texts and messages are windows-1251 (the program's own texts); the
// text of an edit field is in the system's code page (UTF-8 here), as file names are. The
// conversion to the toolkit's strings happens only inside this layer.
#pragma once

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QWidget>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

class QApplication;

class TObject {
  public:
    virtual ~TObject() = default;
};

class TComponent : public TObject {
  public:
    explicit TComponent(TComponent* owner) : ComponentOwner(owner) {}
    TComponent* ComponentOwner;
};

using TNotifyEvent = std::function<void(TObject* sender)>;

// The toolkit's exception; its message is windows-1251.
class Exception : public std::runtime_error {
  public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    std::string Message() const { return what(); }
};

class EConvertError : public Exception {
  public:
    using Exception::Exception;
};

// A signed 32-bit integer from text in the system's code page: leading spaces, then an
// optional sign and decimal digits, or "$", "x", "X", "0x", "0X" and hexadecimal digits;
// nothing after. Anything else raises EConvertError "'%s' is not a valid integer value".
int StrToInt(const std::string& text);

// Fonts: the nearest equivalent here of the Windows dialog font of 8 points.
enum class TFontStyle { Regular, Bold };

class TForm : public QWidget, public TComponent {
  public:
    explicit TForm(TComponent* owner);
    void SetCaption(const char* text);
    // Places the window's frame at left, top and gives it a client area of the size given.
    void SetBounds(int left, int top, int clientWidth, int clientHeight);
    // Enter in an edit field clicks the first default button in the window's order.
    void ClickDefaultButton();

  protected:
    void resizeEvent(QResizeEvent* event) override;
};

class TButton : public QPushButton, public TObject {
  public:
    TButton(QWidget* parent, const char* caption, int left, int top, int width, int height);
    TNotifyEvent OnClick;
    // A default button shows the default frame, and answers Enter from an edit field.
    void SetDefaultButton(bool isDefault);

  protected:
    void keyPressEvent(QKeyEvent* event) override;
};

class TEdit : public QLineEdit, public TObject {
  public:
    TEdit(QWidget* parent, int left, int top, int width, int height);
    std::string Text() const; // in the system's code page
    void SetText(const std::string& text);
    // The field takes no text longer than this many bytes in the system's code page.
    void SetCapacity(int bytes);

  protected:
    void keyPressEvent(QKeyEvent* event) override;
};

class TLabel : public QLabel, public TObject {
  public:
    // Labels size themselves to their captions.
    TLabel(QWidget* parent, const char* caption, int left, int top);
};

class TGroupBox : public QGroupBox, public TObject {
  public:
    TGroupBox(QWidget* parent, const char* caption, int left, int top, int width, int height);
};

// A status bar along the bottom edge across the whole width, with one left-aligned text and a
// size grip.
class TStatusBar : public QStatusBar, public TObject {
  public:
    TStatusBar(QWidget* parent, int height);
    void SetSimpleText(const char* text);
    std::string SimpleText() const; // windows-1251

  private:
    QLabel* TextLabel;
};

class TApplication : public TComponent {
  public:
    TApplication();
    ~TApplication() override;
    void Initialize(int& argc, char** argv);
    template <class TFormClass> void CreateForm(TFormClass*& reference) {
        reference = new TFormClass(this);
        if (MainForm == nullptr)
            MainForm = reference;
    }
    // Shows the main form and runs the event loop until the main form has been closed.
    void Run();
    // The exception display: a modal box with the message (and a full stop where it needs
    // one), the application's title as caption, the error icon and one OK button.
    void ShowException(const Exception* exception);
    // Ends the event loop and the toolkit.
    void Terminate();

    std::string Title; // the program file's name as Windows shows it, windows-1251
    TForm* MainForm = nullptr;

  private:
    std::unique_ptr<QApplication> Toolkit;
};

extern TApplication* Application;

// The title the program's file name gives: no folder, nothing from the first dot on, every
// letter after the first in lower case.
std::string TitleFromProgramPath(const char* path);
