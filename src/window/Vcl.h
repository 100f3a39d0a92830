// Stand-in for the parts of the Windows window class library the program uses: the application
// object, a form, push buttons, edit fields, labels, group boxes and a status bar. Every
// control is one object of the platform's window toolkit (its native part); what the controls
// do on every toolkit (the focus order, the default button and its frame, Enter and Escape, the
// status bar's place, what a field holds, the dispatch of a click, the event loop's start and
// end, the exception display) is written once in Vcl.cpp, and each toolkit's file
// (Vcl_<toolkit>.cpp) makes, places, reads and draws its own objects and passes its events on.
//
// Texts: captions, status texts and messages are windows-1251 (the program's own texts); the
// text of an edit field is name text (FileNames.h), as file names are: UTF-8 on Windows, the
// locale's bytes on Linux.
#pragma once

#include "window/SysUtils.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class TObject {
  public:
    virtual ~TObject() = default;
};

class TComponent : public TObject {
  public:
    explicit TComponent(TComponent* /*owner*/) {}
};

using TNotifyEvent = std::function<void(TObject* sender)>;

enum class TFontStyle { Regular, Bold };

// A rectangle in pixels: a control's place in its parent's client area, or the form's place on
// the screen with the size of its client area.
struct TRect {
    int Left = 0, Top = 0, Width = 0, Height = 0;
    bool operator==(const TRect&) const = default;
};

// The toolkit's own object behind a control; each toolkit derives its own from it.
class TNativeControl {
  public:
    virtual ~TNativeControl() = default;
};

class TWinControl;
class TForm;

// The keys the window itself answers, whatever control has the focus.
enum class TKey { Enter, Escape };

class TControl : public TComponent {
  public:
    ~TControl() override;
    TControl(const TControl&) = delete;
    TControl& operator=(const TControl&) = delete;

    TWinControl* Parent() const { return ParentControl; }
    TForm* Form() const; // the window the control stands in
    // Where the toolkit has placed the control; a label sizes itself to its caption.
    TRect BoundsRect() const;
    // Moves the control within its parent (the form itself: SetBounds).
    void SetBoundsRect(const TRect& bounds);
    // The caption as the toolkit shows it, windows-1251; empty for an edit field.
    std::string Caption() const;
    TNativeControl* Native() const { return NativePart.get(); }

  protected:
    // Registers the control with its parent, which destroys it.
    explicit TControl(TWinControl* parent);
    std::unique_ptr<TNativeControl> NativePart;

  private:
    TWinControl* ParentControl;
};

// A control that can hold the focus or other controls.
class TWinControl : public TControl {
  public:
    ~TWinControl() override; // destroys the controls inside, latest first

    // The place in the focus order among the controls of the same parent, counted from 0;
    // a container's place orders all the controls inside it.
    void SetTabOrder(int order);
    int TabOrder() const { return Order; }
    void SetFocus();
    bool Focused() const;
    // The controls inside, in the order they were made.
    const std::vector<TControl*>& Controls() const { return Children; }

  protected:
    explicit TWinControl(TWinControl* parent) : TControl(parent) {}

  private:
    friend class TControl;
    std::vector<TControl*> Children;
    int Order = -1; // -1: takes no focus
};

class TButton;
class TLabel;

class TForm : public TWinControl {
  public:
    explicit TForm(TComponent* owner);
    ~TForm() override;
    void SetCaption(const char* text);
    // Places the window's frame at left, top and gives it a client area of the size given.
    void SetBounds(int left, int top, int clientWidth, int clientHeight);
    void Show();
    bool Visible() const;

    // The controls that take the focus, in the order Tab moves it: by tab order within each
    // container, a container's controls at the container's place.
    std::vector<TWinControl*> FocusOrder() const;
    // The first default button in the window's order: the one Enter in an edit field clicks.
    TButton* DefaultButton() const;
    // The label that names a control (SetFocusControl), if one does.
    TLabel* LabelOf(const TWinControl* control) const;
    void ClickDefaultButton();
    // The button a key clicks while `focused` has the focus: Enter on a button of this window
    // clicks that button, Enter anywhere else the first default button; no button answers
    // Escape.
    TButton* ButtonForKey(TKey key, TWinControl* focused) const;
    // The toolkit passes the key on: clicks ButtonForKey's button. Returns whether the window
    // has answered the key (Enter), so that the toolkit does nothing more with it.
    bool KeyPressed(TKey key, TWinControl* focused);
    // The toolkit passes the new size of the client area on: the status bar keeps to the bottom
    // edge across the whole width, the other controls keep their places.
    void Resized(int clientWidth, int clientHeight);
    // Called when a control's tab order changes: the toolkit learns the new focus order.
    void FocusOrderChanged();
    // Asks the window to close, as its close box does; the event loop handles the request.
    void Close();

  private:
    friend class TButton;
    // Which buttons show the default frame: every default button, or where the toolkit draws
    // one frame in a window, the first (the one Enter from an edit field clicks).
    void DefaultButtonsChanged();
    static const bool ToolkitDrawsOneDefaultFrame; // the toolkit's
};

class TButton : public TWinControl {
  public:
    TButton(TWinControl* parent, const char* caption, int left, int top, int width, int height);
    TNotifyEvent OnClick;
    // Runs OnClick as the toolkit dispatches a click: an exception that leaves it is shown by
    // the application's exception display.
    void Click();
    // A default button shows the default frame, and answers Enter from an edit field.
    void SetDefault(bool isDefault);
    bool Default() const { return IsDefault; }

  private:
    friend class TForm;
    void ShowDefaultFrame(bool shown); // the toolkit's
    bool IsDefault = false;
};

class TEdit : public TWinControl {
  public:
    TEdit(TWinControl* parent, int left, int top, int width, int height);
    std::string Text() const; // name text
    // The text must fit the field's capacity: the field never holds more than that.
    void SetText(const std::string& text);
    // The field takes no text longer than this many bytes of its text as Text() gives it: an
    // edit that would take it further is refused whole, and the field keeps its text.
    void SetCapacity(int bytes);
    // Whether the field may hold this text, given as Text() gives it.
    bool Holds(const std::string& text) const;

  private:
    void SetNativeText(const std::string& text); // the toolkit's
    int Capacity = -1;                           // -1: no limit
};

class TLabel : public TControl {
  public:
    // Labels size themselves to their captions.
    TLabel(TWinControl* parent, const char* caption, int left, int top);
    // The control the label names: a screen reader reads the control by the label's caption.
    // The labels have no access keys, so the label moves no focus.
    void SetFocusControl(TWinControl* control);
    TWinControl* FocusControl() const { return Named; }

  private:
    void NameFocusControl(); // the toolkit's
    TWinControl* Named = nullptr;
};

class TGroupBox : public TWinControl {
  public:
    TGroupBox(TWinControl* parent, const char* caption, int left, int top, int width, int height);
};

// A status bar along the bottom edge across the whole width, with one left-aligned text and a
// size grip.
class TStatusBar : public TControl {
  public:
    TStatusBar(TWinControl* parent, int height);
    void SetSimpleText(const char* text);
    std::string SimpleText() const; // windows-1251
};

// The toolkit's own application object behind TApplication.
class TNativeApplication {
  public:
    virtual ~TNativeApplication() = default;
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
    // Shows the main form and runs the event loop until the main form has been closed, or a
    // signal has ended the session; does nothing without a main form.
    void Run();
    // The toolkit passes the end of a form's window on: the main form's end alone ends the
    // event loop.
    void FormClosed(const TForm* form);
    // Handles the window events that are waiting, and returns.
    void ProcessMessages();
    // The exception display: a modal box with the message (and a full stop where it needs
    // one), the application's title as caption, the error icon and one OK button.
    void ShowException(const Exception* exception);
    // Destroys the main form and ends the toolkit.
    void Terminate();

    std::string Title; // the program file's name as Windows shows it, windows-1251
    TForm* MainForm = nullptr;

    // What must reach the disk before the session ends: the toolkit runs it where the process
    // may end without Run returning (a Windows logoff or shutdown, the display lost). It may
    // run on a thread of the system's and at any moment, so it takes its own locks. A signal
    // that ends the session (Linux: SIGTERM, SIGHUP, SIGINT) just makes Run return.
    std::function<void()> OnSessionEnd;
    void EndSession() {
        if (OnSessionEnd)
            OnSessionEnd();
    }

  private:
    void RunEventLoop(); // the toolkit's
    void EndEventLoop(); // the toolkit's
    std::unique_ptr<TNativeApplication> Toolkit;
};

extern TApplication* Application;
