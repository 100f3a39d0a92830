// The window class library's controls on plain Win32 controls: each control one window.
//
// Every control is a child of the form itself, a control inside a group box placed at the box's
// corner plus its own position: the form's dialog manager (IsDialogMessage in the message
// loop) then moves the focus with Tab in the z-order, which follows the focus order, sends
// Enter to the default button and Escape to nobody. The layout's pixels are those of 96 dots
// per inch, scaled to those of the monitor the window stands on: the program is aware of each
// monitor's own (its manifest says so), and lays the window out again, fonts and all, when
// Windows moves it to a monitor of another scale (WM_DPICHANGED).
//
// Texts: the program's own windows-1251 texts reach the controls through the wide functions,
// so they read as Russian on every Windows; an edit field's text is name text (FileNames.h),
// UTF-8 of the field's UTF-16, and that is where its capacity counts bytes: an edit control's own
// limit (EM_LIMITTEXT) counts UTF-16 units, which UTF-8 exceeds.
#include <windows.h>

#include <commctrl.h>

#include "platform/Wide_win32.h"
#include "window/Vcl_win32.h"
#include "window/Windows1251_win32.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr wchar_t FormClass[] = L"QorServerForm";

std::wstring WindowText(HWND window) {
    std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(
        ::GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

// The system's dots per inch, read once.
int SystemDpi() {
    static const int dpi = [] {
        const HDC screen = ::GetDC(nullptr);
        const int value = ::GetDeviceCaps(screen, LOGPIXELSY);
        ::ReleaseDC(nullptr, screen);
        return value > 0 ? value : 96;
    }();
    return dpi;
}

// The dots per inch of the monitor a window stands on, where Windows tells them (Windows 10 from
// its version 1607 on); the system's elsewhere, where a window is made on the main monitor, at
// the system's, and told of any other by WM_DPICHANGED.
int DpiOfWindow(HWND window) {
    using GetDpiForWindowCall = UINT(WINAPI*)(HWND);
    static const auto getDpiForWindow =
        reinterpret_cast<GetDpiForWindowCall>(reinterpret_cast<void*>(
            ::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    const UINT dpi = getDpiForWindow != nullptr ? getDpiForWindow(window) : 0;
    return dpi > 0 ? static_cast<int>(dpi) : SystemDpi();
}

// The dots per inch the windows are laid out at: the main window's monitor's. Window thread only.
int LayoutDpi = 0;

int Dpi() {
    return LayoutDpi > 0 ? LayoutDpi : SystemDpi();
}

int Scale(int pixels) {
    return ::MulDiv(pixels, Dpi(), 96);
}

int Unscale(int pixels) {
    return ::MulDiv(pixels, 96, Dpi());
}

// The dialog font of 8 points at the layout's dots per inch: "MS Shell Dlg" is Windows' own name
// for it, which the system maps to the sans-serif face it has (MS Sans Serif's successor where
// that one is missing). Made once for each scale the window is shown at, and kept: a window laid
// out at another scale may still use the fonts of this one. Window thread only.
HFONT DialogFont(TFontStyle style) {
    static std::map<int, std::array<HFONT, 2>> fonts;
    HFONT& font = fonts[Dpi()][style == TFontStyle::Bold ? 1 : 0];
    if (font == nullptr)
        font = ::CreateFontW(-::MulDiv(8, Dpi(), 72), 0, 0, 0,
                             style == TFontStyle::Bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE,
                             DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                             DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS, L"MS Shell Dlg");
    return font;
}

// The control each of our windows stands for, made and ended on the window thread only: the
// one place where a window's procedure learns what a window is (a group box is a "Button"
// window too, and another's user data is not ours to read).
std::unordered_map<HWND, TControl*> ControlsByWindow;

TControl* ControlOfWindow(HWND window) {
    const auto found = ControlsByWindow.find(window);
    return found != ControlsByWindow.end() ? found->second : nullptr;
}

// A control's window; destroying the control destroys it (the controls inside first).
struct Win32Control : TNativeControl {
    Win32Control(HWND window, TControl* control, TRect layout = {}, bool hasFont = false,
                 TFontStyle font = TFontStyle::Regular)
        : Window(window), Owner(control), Layout(layout), HasFont(hasFont), Font(font) {
        ControlsByWindow[window] = control;
    }
    ~Win32Control() override {
        // A window closed before its control may have lent its handle to another since.
        const auto found = ControlsByWindow.find(Window);
        if (found != ControlsByWindow.end() && found->second == Owner)
            ControlsByWindow.erase(found);
        if (::IsWindow(Window)) // gone already when the window was closed
            ::DestroyWindow(Window);
    }
    HWND Window;
    TControl* Owner;
    TRect Layout;                // a control's place in its parent, at 96 dots per inch
    bool HasFont;                // the control shows the dialog font (the status bar its own)
    TFontStyle Font;             // which form of it
    HWND InitialFocus = nullptr; // the form's: the control to focus when it is shown
    std::wstring Accepted;       // an edit field's: its text as last accepted
};

Win32Control* NativeOf(const TControl* control) {
    return static_cast<Win32Control*>(control->Native());
}

HWND WindowOf(const TControl* control) {
    return NativeOf(control)->Window;
}

// Where a control's parent puts its controls, in the form's client area at 96 dots per inch.
POINT Origin(const TControl* parent) {
    POINT origin{0, 0};
    for (const TControl* c = parent; c != nullptr && c->Parent() != nullptr; c = c->Parent()) {
        const TRect bounds = NativeOf(c)->Layout;
        origin.x += bounds.Left;
        origin.y += bounds.Top;
    }
    return origin;
}

// Puts a control's window at its place in the layout, at the layout's scale.
void Place(const TControl* control) {
    const POINT origin = Origin(control->Parent());
    const TRect bounds = NativeOf(control)->Layout;
    ::SetWindowPos(WindowOf(control), nullptr, Scale(origin.x + bounds.Left),
                   Scale(origin.y + bounds.Top), Scale(bounds.Width), Scale(bounds.Height),
                   SWP_NOZORDER | SWP_NOACTIVATE);
}

// Each child has an id of its own, away from IDOK and IDCANCEL, which the dialog manager sends
// for Enter and Escape.
int NextControlId = 100;

HWND MakeChild(const TControl* parent, const wchar_t* windowClass, const std::wstring& text,
               DWORD style, DWORD exStyle, TRect bounds, TFontStyle font) {
    const POINT origin = Origin(parent);
    HWND form = WindowOf(parent);
    while (::GetParent(form) != nullptr)
        form = ::GetParent(form);
    const HWND window = ::CreateWindowExW(
        exStyle, windowClass, text.c_str(), WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | style,
        Scale(origin.x + bounds.Left), Scale(origin.y + bounds.Top), Scale(bounds.Width),
        Scale(bounds.Height), form, reinterpret_cast<HMENU>(static_cast<INT_PTR>(NextControlId++)),
        ::GetModuleHandleW(nullptr), nullptr);
    ::SendMessageW(window, WM_SETFONT, reinterpret_cast<WPARAM>(DialogFont(font)), FALSE);
    return window;
}

// A status bar keeps to the layout's height at the layout's scale: its minimum covers only the
// room for its text, so the minimum is corrected by what the borders add.
void KeepStatusBarHeight(HWND window, int height) {
    const int wanted = Scale(height);
    ::SendMessageW(window, SB_SETMINHEIGHT, static_cast<WPARAM>(wanted), 0);
    ::SendMessageW(window, WM_SIZE, 0, 0);
    RECT place{};
    ::GetWindowRect(window, &place);
    ::SendMessageW(window, SB_SETMINHEIGHT,
                   static_cast<WPARAM>(2 * wanted - (place.bottom - place.top)), 0);
    ::SendMessageW(window, WM_SIZE, 0, 0);
}

// Lays the form and every control in it out again at the monitor's new dots per inch, the form
// at the place and size Windows suggests for it: each control at its place in the layout, in
// the dialog font of the new scale.
void Rescale(TForm& form, int dpi, const RECT& suggested) {
    LayoutDpi = dpi;
    std::vector<TControl*> controls;
    const std::function<void(const TWinControl&)> collect = [&](const TWinControl& container) {
        for (TControl* control : container.Controls()) {
            controls.push_back(control);
            if (const auto* inside = dynamic_cast<const TWinControl*>(control))
                collect(*inside);
        }
    };
    collect(form);
    ::SendMessageW(WindowOf(&form), WM_SETFONT,
                   reinterpret_cast<WPARAM>(DialogFont(TFontStyle::Regular)), FALSE);
    for (const TControl* control : controls) {
        Win32Control* native = NativeOf(control);
        if (native->HasFont)
            ::SendMessageW(native->Window, WM_SETFONT,
                           reinterpret_cast<WPARAM>(DialogFont(native->Font)), TRUE);
        if (dynamic_cast<const TStatusBar*>(control) != nullptr)
            KeepStatusBarHeight(native->Window, native->Layout.Height);
        else
            Place(control);
    }
    // The form's new size makes the status bar keep to its bottom edge (WM_SIZE).
    ::SetWindowPos(WindowOf(&form), nullptr, suggested.left, suggested.top,
                   suggested.right - suggested.left, suggested.bottom - suggested.top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
    ::InvalidateRect(WindowOf(&form), nullptr, TRUE);
}

// The push button a window is, if it is one of ours.
TButton* ButtonOfWindow(HWND window) {
    return dynamic_cast<TButton*>(ControlOfWindow(window));
}

// An edit field refuses whole an edit that would take its text past the field's capacity in
// bytes of name text, as a typed text is refused on every toolkit: whatever changed the
// text (a key, a paste, an input method, an undo), the text it held before comes back, with the
// part the edit replaced selected (the caret where it typed). Subclassing the field would see
// the edit before it is made, but under Wine a subclassed field loses the letters typed through
// a changed keymap.
void FieldChanged(const TEdit* edit) {
    Win32Control* native = NativeOf(edit);
    const HWND window = native->Window;
    const std::wstring now = WindowText(window);
    if (edit->Holds(platform::NameTextFromWide(now))) {
        native->Accepted = now;
        return;
    }
    // The edit replaced what lies between the parts both texts share at their ends.
    const std::wstring before = native->Accepted;
    const std::size_t shortest = std::min(before.size(), now.size());
    std::size_t head = 0;
    while (head < shortest && before[head] == now[head])
        ++head;
    std::size_t tail = 0;
    while (tail < shortest - head && before[before.size() - 1 - tail] == now[now.size() - 1 - tail])
        ++tail;
    ::SetWindowTextW(window, before.c_str());
    ::SendMessageW(window, EM_SETSEL, head, static_cast<LPARAM>(before.size() - tail));
}

TForm* FormOfWindow(HWND window) {
    return reinterpret_cast<TForm*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
}

LRESULT CALLBACK FormProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    TForm* form = FormOfWindow(window);
    switch (message) {
    case WM_NCCREATE:
        ::SetWindowLongPtrW(
            window, GWLP_USERDATA,
            reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams));
        break;
    case DM_GETDEFID:
        // Enter: the dialog manager asks which button it clicks, and then clicks it.
        if (form != nullptr) {
            auto* focused = dynamic_cast<TWinControl*>(ControlOfWindow(::GetFocus()));
            if (TButton* button = form->ButtonForKey(TKey::Enter, focused))
                return MAKELRESULT(::GetDlgCtrlID(WindowOf(button)), DC_HASDEFID);
        }
        return 0;
    case WM_COMMAND:
        if (form == nullptr)
            return 0;
        if (LOWORD(wParam) == IDCANCEL) { // Escape, as the dialog manager sends it
            form->KeyPressed(TKey::Escape,
                             dynamic_cast<TWinControl*>(ControlOfWindow(::GetFocus())));
            return 0;
        }
        if (HIWORD(wParam) == EN_CHANGE) {
            if (const auto* edit =
                    dynamic_cast<TEdit*>(ControlOfWindow(reinterpret_cast<HWND>(lParam))))
                FieldChanged(edit);
            return 0;
        }
        if (HIWORD(wParam) == BN_CLICKED) {
            if (TButton* button = ButtonOfWindow(reinterpret_cast<HWND>(lParam));
                button != nullptr && button->Form() == form)
                button->Click();
        }
        return 0;
    case WM_CTLCOLORSTATIC: {
        // Labels on the window's button-face colour.
        const HDC dc = reinterpret_cast<HDC>(wParam);
        ::SetBkMode(dc, TRANSPARENT);
        ::SetTextColor(dc, ::GetSysColor(COLOR_WINDOWTEXT));
        return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_BTNFACE));
    }
    case WM_SIZE:
        if (form != nullptr && wParam != SIZE_MINIMIZED)
            form->Resized(Unscale(LOWORD(lParam)), Unscale(HIWORD(lParam)));
        return 0;
    case WM_DPICHANGED:
        // Moved to a monitor of another scale (Windows 8.1 and later): the new dots per inch,
        // and the place and size Windows suggests at that scale.
        if (form != nullptr) {
            Rescale(*form, HIWORD(wParam), *reinterpret_cast<const RECT*>(lParam));
            return 0;
        }
        break;
    case WM_ACTIVATE:
        if (form != nullptr) {
            Win32Control* native = NativeOf(form);
            if (LOWORD(wParam) == WA_INACTIVE) {
                const HWND focus = ::GetFocus();
                if (focus != nullptr && ::IsChild(window, focus))
                    native->InitialFocus = focus;
            } else if (native->InitialFocus != nullptr) {
                ::SetFocus(native->InitialFocus);
                return 0;
            }
        }
        break;
    case WM_QUERYENDSESSION:
        return TRUE; // a logoff or a shutdown may always go ahead
    case WM_ENDSESSION:
        // The session ends: Windows may end the process at any moment once this returns, so
        // what must be saved is saved now; then the program ends as when its window is closed.
        if (wParam != FALSE && form != nullptr && Application != nullptr &&
            Application->MainForm == form) {
            Application->EndSession();
            ::PostQuitMessage(0);
        }
        return 0;
    case WM_DESTROY:
        if (form != nullptr && Application != nullptr)
            Application->FormClosed(form);
        break;
    default:
        break;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

// The application and its main window, for a console's control events, which come on a
// thread of the system's.
std::atomic<TApplication*> ConsoleEventApplication{nullptr};
std::atomic<HWND> ConsoleEventWindow{nullptr};

// A console's control event, should the program ever have a console (Ctrl+C, Ctrl+Break, the
// console closed): the process may end as soon as this returns, so what must be saved is saved
// here; then the window thread ends the program as when its window is closed.
BOOL WINAPI EndOnConsoleEvent(DWORD) {
    TApplication* application = ConsoleEventApplication.load();
    if (application == nullptr)
        return FALSE;
    application->EndSession();
    ::PostMessageW(ConsoleEventWindow.load(), WM_CLOSE, 0, 0);
    return TRUE;
}

struct Win32Application : TNativeApplication {
    // Kept from the first Run until the toolkit ends, which is after the program has closed
    // its log: an event while the program ends cannot cut its end short.
    void WatchConsoleEvents(TApplication& application, HWND form) {
        ConsoleEventWindow.store(form);
        ConsoleEventApplication.store(&application);
        if (!WatchingConsole)
            WatchingConsole = ::SetConsoleCtrlHandler(EndOnConsoleEvent, TRUE) != FALSE;
    }
    ~Win32Application() override {
        if (WatchingConsole)
            ::SetConsoleCtrlHandler(EndOnConsoleEvent, FALSE);
        ConsoleEventApplication.store(nullptr);
        ConsoleEventWindow.store(nullptr);
    }
    bool WatchingConsole = false;
};

} // namespace

platform::HWND Win32WindowOf(const TControl& control) {
    return WindowOf(&control);
}

// ---- Controls

TRect TControl::BoundsRect() const {
    const HWND window = WindowOf(this);
    RECT place{};
    if (Parent() == nullptr) { // the form: the frame's place, the client area's size
        ::GetWindowRect(window, &place);
        RECT client{};
        ::GetClientRect(window, &client);
        return {place.left, place.top, Unscale(client.right), Unscale(client.bottom)};
    }
    ::GetWindowRect(window, &place);
    ::MapWindowPoints(nullptr, ::GetParent(window), reinterpret_cast<POINT*>(&place), 2);
    const POINT origin = Origin(Parent());
    return {Unscale(place.left) - origin.x, Unscale(place.top) - origin.y,
            Unscale(place.right - place.left), Unscale(place.bottom - place.top)};
}

std::string TControl::Caption() const {
    if (dynamic_cast<const TEdit*>(this) != nullptr)
        return {};
    return Windows1251FromWide(WindowText(WindowOf(this)));
}

void TWinControl::SetFocus() {
    TForm* form = Form();
    if (form != nullptr && form != this && !form->Visible())
        NativeOf(form)->InitialFocus = WindowOf(this);
    else
        ::SetFocus(WindowOf(this));
}

bool TWinControl::Focused() const {
    return ::GetFocus() == WindowOf(this);
}

TForm::TForm(TComponent*) : TWinControl(nullptr) {
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_THICKFRAME;
    const HWND window = ::CreateWindowExW(WS_EX_CONTROLPARENT, FormClass, L"", style, CW_USEDEFAULT,
                                          CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr,
                                          nullptr, instance, static_cast<TForm*>(this));
    NativePart = std::make_unique<Win32Control>(window, this);
    LayoutDpi = DpiOfWindow(window);
    ::SendMessageW(window, WM_SETFONT, reinterpret_cast<WPARAM>(DialogFont(TFontStyle::Regular)),
                   FALSE);
}

TForm::~TForm() {
    // The form's procedure must not reach a form that is going away.
    ::SetWindowLongPtrW(WindowOf(this), GWLP_USERDATA, 0);
}

void TForm::SetCaption(const char* text) {
    ::SetWindowTextW(WindowOf(this), WideFromWindows1251(text).c_str());
}

void TForm::SetBounds(int left, int top, int clientWidth, int clientHeight) {
    const HWND window = WindowOf(this);
    RECT frame{0, 0, Scale(clientWidth), Scale(clientHeight)};
    ::AdjustWindowRectEx(&frame, static_cast<DWORD>(::GetWindowLongPtrW(window, GWL_STYLE)), FALSE,
                         static_cast<DWORD>(::GetWindowLongPtrW(window, GWL_EXSTYLE)));
    ::SetWindowPos(window, nullptr, left, top, frame.right - frame.left, frame.bottom - frame.top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
}

void TForm::Show() {
    const HWND window = WindowOf(this);
    ::ShowWindow(window, SW_SHOW);
    ::UpdateWindow(window);
    if (const HWND focus = NativeOf(this)->InitialFocus)
        ::SetFocus(focus);
}

bool TForm::Visible() const {
    return ::IsWindowVisible(WindowOf(this)) != FALSE;
}

void TForm::Close() {
    ::PostMessageW(WindowOf(this), WM_CLOSE, 0, 0);
}

void TControl::SetBoundsRect(const TRect& bounds) {
    NativeOf(this)->Layout = bounds;
    Place(this);
}

namespace {

void PutGroupBoxesAtTheBottom(const TWinControl& container) {
    for (TControl* control : container.Controls())
        if (auto* box = dynamic_cast<TGroupBox*>(control)) {
            ::SetWindowPos(WindowOf(box), HWND_BOTTOM, 0, 0, 0, 0,
                           SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
            PutGroupBoxesAtTheBottom(*box);
        }
}

} // namespace

void TForm::FocusOrderChanged() {
    // Tab moves the focus in the z-order: the focus order goes on top, in its order. A control's
    // label goes directly above it: a screen reader names an edit field by the static text it
    // finds first going up the z-order (GW_HWNDPREV), and a label is no tab stop, so Tab passes
    // it by. A group box, which draws nothing inside its frame, goes below everything it
    // frames.
    HWND after = HWND_TOP;
    const auto putNext = [&after](HWND window) {
        ::SetWindowPos(window, after, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        after = window;
    };
    for (TWinControl* control : FocusOrder()) {
        if (const TLabel* label = LabelOf(control))
            putNext(WindowOf(label));
        putNext(WindowOf(control));
    }
    PutGroupBoxesAtTheBottom(*this);
}

TButton::TButton(TWinControl* parent, const char* caption, int left, int top, int width, int height)
    : TWinControl(parent) {
    const TRect layout{left, top, width, height};
    const HWND window = MakeChild(parent, L"BUTTON", WideFromWindows1251(caption),
                                  WS_TABSTOP | BS_PUSHBUTTON, 0, layout, TFontStyle::Bold);
    NativePart = std::make_unique<Win32Control>(window, this, layout, true, TFontStyle::Bold);
}

// The dialog manager keeps one default frame in a window: it moves the frame to the button
// that DM_GETDEFID names whenever the focus moves.
const bool TForm::ToolkitDrawsOneDefaultFrame = true;

void TButton::ShowDefaultFrame(bool shown) {
    ::SendMessageW(WindowOf(this), BM_SETSTYLE, shown ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON, TRUE);
}

TEdit::TEdit(TWinControl* parent, int left, int top, int width, int height) : TWinControl(parent) {
    const TRect layout{left, top, width, height};
    const HWND window = MakeChild(parent, L"EDIT", L"", WS_TABSTOP | ES_AUTOHSCROLL,
                                  WS_EX_CLIENTEDGE, layout, TFontStyle::Regular);
    NativePart = std::make_unique<Win32Control>(window, this, layout, true, TFontStyle::Regular);
}

std::string TEdit::Text() const {
    return platform::NameTextFromWide(WindowText(WindowOf(this)));
}

void TEdit::SetNativeText(const std::string& text) {
    const HWND window = WindowOf(this);
    ::SetWindowTextW(window, platform::WideFromNameText(text).c_str());
    NativeOf(this)->Accepted = WindowText(window);
}

TLabel::TLabel(TWinControl* parent, const char* caption, int left, int top) : TControl(parent) {
    // Labels size themselves to their captions in their font, with a blank's room to spare:
    // Wine draws a caption a few pixels wider than it measures it, and would cut its end.
    const std::wstring text = WideFromWindows1251(caption);
    const std::wstring measured = text + L' ';
    const HDC dc = ::GetDC(nullptr);
    const HGDIOBJ previous = ::SelectObject(dc, DialogFont(TFontStyle::Regular));
    RECT size{};
    ::DrawTextW(dc, measured.c_str(), static_cast<int>(measured.size()), &size,
                DT_CALCRECT | DT_SINGLELINE | DT_NOPREFIX);
    ::SelectObject(dc, previous);
    ::ReleaseDC(nullptr, dc);
    const TRect layout{left, top, Unscale(size.right), Unscale(size.bottom)};
    NativePart = std::make_unique<Win32Control>(MakeChild(parent, L"STATIC", text,
                                                          SS_LEFTNOWORDWRAP | SS_NOPREFIX, 0,
                                                          layout, TFontStyle::Regular),
                                                this, layout, true, TFontStyle::Regular);
}

void TLabel::NameFocusControl() {
    if (TForm* form = Form())
        form->FocusOrderChanged();
}

TGroupBox::TGroupBox(TWinControl* parent, const char* caption, int left, int top, int width,
                     int height)
    : TWinControl(parent) {
    const TRect layout{left, top, width, height};
    NativePart =
        std::make_unique<Win32Control>(MakeChild(parent, L"BUTTON", WideFromWindows1251(caption),
                                                 BS_GROUPBOX, 0, layout, TFontStyle::Bold),
                                       this, layout, true, TFontStyle::Bold);
}

TStatusBar::TStatusBar(TWinControl* parent, int height) : TControl(parent) {
    const HWND window =
        ::CreateWindowExW(0, STATUSCLASSNAMEW, L"", WS_CHILD | WS_VISIBLE | SBARS_SIZEGRIP, 0, 0, 0,
                          0, WindowOf(parent), nullptr, ::GetModuleHandleW(nullptr), nullptr);
    NativePart = std::make_unique<Win32Control>(window, this, TRect{0, 0, 0, height});
    KeepStatusBarHeight(window, height);
    if (TForm* form = Form()) {
        const TRect client = form->BoundsRect();
        form->Resized(client.Width, client.Height);
    }
}

void TStatusBar::SetSimpleText(const char* text) {
    ::SetWindowTextW(WindowOf(this), WideFromWindows1251(text).c_str());
}

std::string TStatusBar::SimpleText() const {
    return Windows1251FromWide(WindowText(WindowOf(this)));
}

// ---- Application

TApplication::TApplication() : TComponent(nullptr) {}

TApplication::~TApplication() {
    Terminate();
}

void TApplication::Initialize(int&, char**) {
    // Before anything can touch a drive: Windows then never shows its own box for a drive
    // without its medium (an empty card reader or DVD drive), which would hold the thread that
    // touched it until somebody answered; the call fails instead, as for a missing file.
    ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);

    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const ::DWORD length =
            ::GetModuleFileNameW(nullptr, path.data(), static_cast<::DWORD>(path.size()));
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2); // cut short: more room
    }
    Title = TitleFromProgramPath(Windows1251FromWide(path).c_str());
    Toolkit = std::make_unique<Win32Application>();

    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_BAR_CLASSES};
    ::InitCommonControlsEx(&controls);

    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW form{};
    form.cbSize = sizeof form;
    form.lpfnWndProc = FormProcedure;
    form.hInstance = instance;
    form.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    form.hbrBackground = ::GetSysColorBrush(COLOR_BTNFACE);
    form.lpszClassName = FormClass;
    // MAINICON: the program's own pictures, at the sizes the system asks for.
    form.hIcon = static_cast<HICON>(::LoadImageW(instance, L"MAINICON", IMAGE_ICON,
                                                 ::GetSystemMetrics(SM_CXICON),
                                                 ::GetSystemMetrics(SM_CYICON), 0));
    form.hIconSm = static_cast<HICON>(::LoadImageW(instance, L"MAINICON", IMAGE_ICON,
                                                   ::GetSystemMetrics(SM_CXSMICON),
                                                   ::GetSystemMetrics(SM_CYSMICON), 0));
    ::RegisterClassExW(&form);
}

void TApplication::RunEventLoop() {
    const HWND form = WindowOf(MainForm);
    static_cast<Win32Application&>(*Toolkit).WatchConsoleEvents(*this, form);
    MSG message{};
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (::IsWindow(form) && ::IsDialogMessageW(form, &message))
            continue;
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
}

void TApplication::EndEventLoop() {
    ::PostQuitMessage(0);
}

void TApplication::ProcessMessages() {
    const HWND form = MainForm != nullptr ? WindowOf(MainForm) : nullptr;
    MSG message{};
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
            ::PostQuitMessage(static_cast<int>(message.wParam)); // for the loop that waits on it
            return;
        }
        if (form != nullptr && ::IsDialogMessageW(form, &message))
            continue;
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
}

void TApplication::Terminate() {
    TForm* form = MainForm;
    MainForm = nullptr;
    delete form;
    Toolkit.reset();
}
