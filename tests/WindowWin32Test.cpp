// What only Win32 shows of the main window: the controls' classes and styles, the dialog
// font, the limits of the edit fields, the keyboard as the dialog manager handles it, and the
// end of the session as Windows announces it.
#include <windows.h>

#include <commctrl.h>

#include "WindowTestSupport.h"

#include "log/EventLog.h"
#include "platform/Vcl_win32.h"

#include <cstdlib>

using namespace testing_support;
using namespace testing_support::expected_log;

namespace {

class Win32Window : public WindowFixture {
  protected:
    static HWND H(const TControl* control) { return static_cast<HWND>(Win32WindowOf(*control)); }
    static LONG_PTR Style(const TControl* control) {
        return ::GetWindowLongPtrW(H(control), GWL_STYLE);
    }
    static std::wstring ClassOf(const TControl* control) {
        wchar_t name[64] = {};
        ::GetClassNameW(H(control), name, 64);
        return name;
    }
    // A key as the message loop hands it to the dialog manager.
    void Press(const TControl* focus, WPARAM key) {
        ::SetFocus(H(focus));
        MSG message{H(focus), WM_KEYDOWN, key, 0, 0, {}};
        if (!::IsDialogMessageW(H(Form.get()), &message)) {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
        Application->ProcessMessages();
    }
};

TEST_F(Win32Window, ControlsAreTheSystemsOwnWithTheirStyles) {
    TForm1& f = *Form;
    for (const TControl* label :
         {static_cast<TControl*>(f.Label1), static_cast<TControl*>(f.Label5)})
        EXPECT_EQ(ClassOf(label), L"Static");
    EXPECT_EQ(ClassOf(f.GroupBox1), L"Button");
    EXPECT_EQ(Style(f.GroupBox1) & BS_TYPEMASK, BS_GROUPBOX);
    EXPECT_EQ(ClassOf(f.StatusBar1), STATUSCLASSNAMEW);
    EXPECT_TRUE(Style(f.StatusBar1) & SBARS_SIZEGRIP);
    const LONG_PTR frame = Style(Form.get());
    EXPECT_TRUE((frame & WS_MINIMIZEBOX) && (frame & WS_THICKFRAME) && (frame & WS_SYSMENU));
    EXPECT_FALSE(frame & WS_MAXIMIZEBOX);
    EXPECT_EQ(ClassOf(f.Edit1), L"Edit");

    // The dialog font of 8 points, bold for the buttons and the group boxes' captions.
    const auto font = [](const TControl* control) {
        LOGFONTW info{};
        ::GetObjectW(reinterpret_cast<HFONT>(::SendMessageW(H(control), WM_GETFONT, 0, 0)),
                     sizeof info, &info);
        return info;
    };
    const int height = -::MulDiv(8, ::GetDeviceCaps(::GetDC(nullptr), LOGPIXELSY), 72);
    for (const TControl* bold : std::initializer_list<const TControl*>{
             f.StartServerButton, f.StopServerButton, f.GroupBox1, f.GroupBox2}) {
        EXPECT_EQ(font(bold).lfWeight, FW_BOLD);
        EXPECT_EQ(font(bold).lfHeight, height);
    }
    for (const TControl* regular :
         std::initializer_list<const TControl*>{f.Label1, f.Label4, f.Edit1, f.Edit4})
        EXPECT_EQ(font(regular).lfWeight, FW_NORMAL);
}

TEST_F(Win32Window, TabFollowsTheLayoutsOrderEnterStartsOrClicksAndEscapeDoesNothing) {
    TForm1& f = *Form;
    const std::vector<TControl*> order = {
        f.StartServerButton, f.Edit1, f.Edit2, f.Edit5, f.Edit3, f.Edit4, f.StopServerButton};
    HWND at = H(order.front());
    for (std::size_t i = 1; i <= order.size(); ++i) {
        at = ::GetNextDlgTabItem(H(Form.get()), at, FALSE);
        EXPECT_EQ(at, H(order[i % order.size()])) << "step " << i;
    }

    Form->Show();
    for (TEdit* edit : {f.Edit1, f.Edit5, f.Edit4}) {
        Press(edit, VK_ESCAPE);
        EXPECT_EQ(Status(), W("Сервер остановлен"));
        Press(edit, VK_RETURN);
        EXPECT_EQ(Status(), W("Сервер запущен"));
        Press(f.StopServerButton, VK_ESCAPE);
        EXPECT_EQ(Status(), W("Сервер запущен"));
        Press(f.StopServerButton, VK_RETURN); // a focused button clicks itself
        EXPECT_EQ(Status(), W("Сервер остановлен"));
    }
}

// A logoff or a shutdown may go ahead; once the session really ends, the log is on disk before
// the window procedure returns (Windows may end the process at any moment after), and the
// program ends. While another program still holds the session back, nothing changes.
TEST_F(Win32Window, TheEndOfTheSessionPutsTheLogOnDiskBeforeWindowsMayEndTheProcess) {
    const FixedClock clock(SampleTime());
    struct AsTheProgram { // the window as the program's main window, whose log is closed at the end
        explicit AsTheProgram(TForm* form) {
            Application->MainForm = form;
            Application->OnSessionEnd = CloseLog;
        }
        ~AsTheProgram() {
            Application->MainForm = nullptr;
            Application->OnSessionEnd = nullptr;
        }
    } program(Form.get());
    Start();
    const HWND form = H(Form.get());
    MSG quit{};

    EXPECT_EQ(::SendMessageW(form, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
    ::SendMessageW(form, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF); // another program said no
    EXPECT_FALSE(::PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));

    ::SendMessageW(form, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    EXPECT_EQ(Log(), StartEntry() + Entry(" - Сервер запущен!"));
    EXPECT_TRUE(::PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
}

} // namespace

namespace {

// Win32 draws one default frame in a window: the first default button's, wherever the default
// is taken from or given to.
TEST_F(Win32Window, TheDefaultFrameIsTheFirstDefaultButtons) {
    TForm1& f = *Form;
    const auto framed = [](const TButton* button) {
        return (Style(button) & BS_TYPEMASK) == BS_DEFPUSHBUTTON;
    };
    struct Step {
        TButton* button;
        bool isDefault;
        bool startFramed, stopFramed;
    };
    EXPECT_TRUE(framed(f.StartServerButton));
    EXPECT_FALSE(framed(f.StopServerButton));
    const Step steps[] = {
        {f.StartServerButton, false, false, true}, {f.StartServerButton, true, true, false},
        {f.StopServerButton, false, true, false},  {f.StartServerButton, false, false, false},
        {f.StopServerButton, true, false, true},   {f.StartServerButton, true, true, false},
    };
    for (const Step& s : steps) {
        s.button->SetDefault(s.isDefault);
        SCOPED_TRACE(s.button->Caption() + (s.isDefault ? " made default" : " made not default"));
        EXPECT_EQ(framed(f.StartServerButton), s.startFramed);
        EXPECT_EQ(framed(f.StopServerButton), s.stopFramed);
    }
}

// A group box is a window of the class "Button" too: whatever its user data holds, its
// notifications click nothing.
TEST_F(Win32Window, AGroupBoxIsNeverTakenForAButton) {
    TForm1& f = *Form;
    for (const TControl* box :
         {static_cast<TControl*>(f.GroupBox1), static_cast<TControl*>(f.GroupBox2)})
        ::SetWindowLongPtrW(H(box), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(f.StartServerButton));
    struct Case {
        const TControl* from;
        const char* status;
    };
    for (const Case& c :
         {Case{f.GroupBox1, "Сервер остановлен"}, Case{f.GroupBox2, "Сервер остановлен"},
          Case{f.StartServerButton, "Сервер запущен"}}) {
        const HWND window = H(c.from);
        ::SendMessageW(H(Form.get()), WM_COMMAND, MAKEWPARAM(::GetDlgCtrlID(window), BN_CLICKED),
                       reinterpret_cast<LPARAM>(window));
        EXPECT_EQ(Status(), W(c.status)) << "clicked from " << c.from->Caption();
    }
}

// The settings count bytes in the system's code page, where a character of a double-byte code
// page takes two: an edit that would take a field past its setting is refused whole, and the
// field keeps its text and its caret. QOR_EXPECT_CODE_PAGE names the code page the run is meant
// to have.
TEST_F(Win32Window, FieldsTakeNoMoreBytesOfTheSystemsCodePageThanTheirSettingsHold) {
    if (const char* expected = std::getenv("QOR_EXPECT_CODE_PAGE")) {
        ASSERT_EQ(::GetACP(), std::strtoul(expected, nullptr, 10))
            << "the system's code page is not the one asked for (is the locale generated?)";
    }
    const wchar_t hiragana = 0x3042; // two bytes in a double-byte code page, else one ('?')
    char bytes[8] = {};
    const int size =
        ::WideCharToMultiByte(CP_ACP, 0, &hiragana, 1, bytes, sizeof bytes, nullptr, nullptr);
    ASSERT_GT(size, 0);
    struct Field {
        TEdit* edit;
        std::size_t capacity;
    };
    for (const Field& f : {Field{Form->Edit1, 519}, Field{Form->Edit2, 259},
                           Field{Form->Edit5, 519}, Field{Form->Edit3, 24}}) {
        const HWND edit = H(f.edit);
        const std::string full(f.capacity - 1, 'a');
        f.edit->SetText(full);
        ::SendMessageW(edit, EM_SETSEL, full.size(), static_cast<LPARAM>(full.size()));
        for (const wchar_t typed : {hiragana, L'z', L'z'})
            ::SendMessageW(edit, WM_CHAR, typed, 0);
        const std::string last = size == 1 ? std::string(bytes, 1) : std::string("z");
        EXPECT_EQ(f.edit->Text(), full + last);
        DWORD start = 0, end = 0;
        ::SendMessageW(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&start),
                       reinterpret_cast<LPARAM>(&end));
        EXPECT_EQ(start, f.capacity);
        EXPECT_EQ(end, f.capacity);

        // A paste too long for the field is refused, not cut to fit.
        ::SendMessageW(edit, EM_SETSEL, 0, -1);
        const std::wstring paste(f.capacity + 1, L'b');
        ::SendMessageW(edit, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(paste.c_str()));
        EXPECT_EQ(f.edit->Text(), full + last);
        ::SendMessageW(edit, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(paste.c_str() + 1));
        EXPECT_EQ(f.edit->Text(), std::string(f.capacity, 'b'));
    }
}

} // namespace
