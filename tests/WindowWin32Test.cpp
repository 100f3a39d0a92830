// What only Win32 shows of the main window: the controls' classes and styles, the dialog
// font, the limits of the edit fields, the keyboard as the dialog manager handles it, and the
// end of the session as Windows announces it.
#include <windows.h>

#include <commctrl.h>

#include "WindowTestSupport.h"

#include "log/EventLog.h"
#include "platform/Vcl_win32.h"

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
    EXPECT_EQ(Style(f.StartServerButton) & BS_TYPEMASK, BS_DEFPUSHBUTTON);
    EXPECT_EQ(Style(f.StopServerButton) & BS_TYPEMASK, BS_PUSHBUTTON);
    EXPECT_EQ(ClassOf(f.StatusBar1), STATUSCLASSNAMEW);
    EXPECT_TRUE(Style(f.StatusBar1) & SBARS_SIZEGRIP);
    const LONG_PTR frame = Style(Form.get());
    EXPECT_TRUE((frame & WS_MINIMIZEBOX) && (frame & WS_THICKFRAME) && (frame & WS_SYSMENU));
    EXPECT_FALSE(frame & WS_MAXIMIZEBOX);

    struct Field {
        TEdit* edit;
        LRESULT limit;
    };
    for (const Field& field :
         {Field{f.Edit1, 519}, Field{f.Edit2, 259}, Field{f.Edit5, 519}, Field{f.Edit3, 24}}) {
        EXPECT_EQ(ClassOf(field.edit), L"Edit");
        EXPECT_EQ(::SendMessageW(H(field.edit), EM_GETLIMITTEXT, 0, 0), field.limit);
    }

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
