// What only Win32 shows of the main window: the controls' classes and styles, the dialog
// font, the limits of the edit fields, the keyboard as the dialog manager handles it, what a
// screen reader reads and where the focus is after a box, the end of the session as Windows
// announces it, the window laid out again at another monitor's scale, folders of any name, and
// the error mode the program runs in.
#include <windows.h>

#include <commctrl.h>
#include <oleacc.h>

#include "WindowTestSupport.h"

#include "log/EventLog.h"
#include "window/Vcl_win32.h"
#include "window/Windows1251_win32.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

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

// What a screen reader reads (Microsoft Active Accessibility, as NVDA and JAWS ask for it): each
// edit field by its label's text, which it finds going up the z-order from the field; the
// buttons by their captions, the window by its caption. Tab still moves as the layout says.
TEST_F(Win32Window, AScreenReaderReadsEachFieldByItsLabel) {
    TForm1& f = *Form;
    const auto name = [](const TControl* control) {
        IAccessible* object = nullptr;
        if (::AccessibleObjectFromWindow(H(control), static_cast<DWORD>(OBJID_CLIENT),
                                         __uuidof(IAccessible),
                                         reinterpret_cast<void**>(&object)) != S_OK)
            return std::string("<no object>");
        VARIANT self{};
        self.vt = VT_I4;
        self.lVal = CHILDID_SELF;
        BSTR text = nullptr;
        std::string named = "<none>";
        if (object->get_accName(self, &text) == S_OK && text != nullptr) {
            named = Windows1251FromWide(text);
            ::SysFreeString(text);
        }
        object->Release();
        return named;
    };
    struct Named {
        const TControl* control;
        const char* name;
    };
    for (const Named& n :
         {Named{f.Edit1, "Корневая директория сервера:"}, Named{f.Edit2, "Index файл:"},
          Named{f.Edit5, "Log-файл:"}, Named{f.Edit3, "IP адрес:"}, Named{f.Edit4, "Порт:"},
          Named{f.StartServerButton, "Запустить сервер"},
          Named{f.StopServerButton, "Остановить сервер"},
          Named{Form.get(), "QOR Server version 0.1a."}})
        EXPECT_EQ(name(n.control), W(n.name));
    EXPECT_EQ(::GetNextDlgTabItem(H(Form.get()), H(f.StartServerButton), FALSE), H(f.Edit1));
}

// Answers the platform's box with Enter once it shows, on the window thread (the box's own
// loop runs the timer); a box still open at the deadline is closed.
struct EnterOnTheBox {
    static inline bool Answered = false;
    static inline int Ticks = 0;
    static void CALLBACK Tick(HWND, UINT, UINT_PTR, DWORD) {
        const HWND box = ::FindWindowW(L"#32770", nullptr);
        if (box == nullptr || ::GetWindowThreadProcessId(box, nullptr) != ::GetCurrentThreadId())
            return;
        if (!Answered) {
            const HWND button = ::GetFocus();
            ::PostMessageW(button, WM_KEYDOWN, VK_RETURN, 0);
            ::PostMessageW(button, WM_KEYUP, VK_RETURN, 0);
            Answered = true;
        } else if (++Ticks > 1000) {
            ::PostMessageW(box, WM_CLOSE, 0, 0);
        }
    }
    EnterOnTheBox() {
        Answered = false;
        Ticks = 0;
        Timer = ::SetTimer(nullptr, 0, 10, Tick);
    }
    ~EnterOnTheBox() { ::KillTimer(nullptr, Timer); }
    UINT_PTR Timer;
};

// The keyboard alone: the program's boxes have no owner window, and once one has been closed
// with Enter the window is active again, with the focus on the control that had it (here the
// conversion error of a port that is not a number).
TEST_F(Win32Window, AfterABoxClosedWithEnterTheFocusIsBackWhereItWas) {
    Form->Show();
    ::SetForegroundWindow(H(Form.get()));
    const PlatformBoxes boxes;
    Form->Edit4->SetText("abc");
    for (TWinControl* control :
         std::initializer_list<TWinControl*>{Form->Edit4, Form->StartServerButton, Form->Edit1}) {
        SCOPED_TRACE(control->Caption().empty() ? "a field" : control->Caption());
        ::SetFocus(H(control));
        ASSERT_EQ(::GetFocus(), H(control));
        {
            const EnterOnTheBox enter;
            Form->StartServerButton->Click();
            ASSERT_TRUE(EnterOnTheBox::Answered) << "the box never showed";
        }
        Application->ProcessMessages();
        EXPECT_EQ(::GetActiveWindow(), H(Form.get()));
        EXPECT_EQ(::GetForegroundWindow(), H(Form.get()));
        EXPECT_EQ(::GetFocus(), H(control));
    }
    EXPECT_EQ(Status(), W("Сервер остановлен"));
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

// The settings count bytes of their text, UTF-8 (two bytes for a Cyrillic letter, three for a
// Japanese one), whatever the system's code page: an edit that would take a field past its
// setting is refused whole, and the field keeps its text and its caret. The tests run this once
// more in a Japanese system, whose code page takes two bytes for those letters;
// QOR_EXPECT_CODE_PAGE names the code page the run is meant to have.
TEST_F(Win32Window, FieldsTakeNoMoreBytesOfTheirTextThanTheirSettingsHold) {
    ASSERT_TRUE(InTheCodePageAskedFor())
        << "the system's code page is " << SystemCodePage() << " (is the locale generated?)";
    struct Field {
        TEdit* edit;
        std::size_t capacity;
    };
    for (const Field& f : {Field{Form->Edit1, 519}, Field{Form->Edit2, 259},
                           Field{Form->Edit5, 519}, Field{Form->Edit3, 24}}) {
        const HWND edit = H(f.edit);
        const std::string full(f.capacity - 2, 'a');
        f.edit->SetText(full);
        ::SendMessageW(edit, EM_SETSEL, full.size(), static_cast<LPARAM>(full.size()));
        // Three bytes do not fit in the two left, two do, and then nothing more.
        for (const wchar_t typed : {L'\u3042', L'\u0436', L'z'})
            ::SendMessageW(edit, WM_CHAR, typed, 0);
        EXPECT_EQ(f.edit->Text(), full + "ж");
        DWORD start = 0, end = 0;
        ::SendMessageW(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&start),
                       reinterpret_cast<LPARAM>(&end));
        EXPECT_EQ(start, f.capacity - 1); // after the letter, in the field's own units
        EXPECT_EQ(end, f.capacity - 1);

        // A paste too long for the field is refused, not cut to fit.
        ::SendMessageW(edit, EM_SETSEL, 0, -1);
        const std::wstring paste(f.capacity + 1, L'b');
        ::SendMessageW(edit, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(paste.c_str()));
        EXPECT_EQ(f.edit->Text(), full + "ж");
        ::SendMessageW(edit, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(paste.c_str() + 1));
        EXPECT_EQ(f.edit->Text(), std::string(f.capacity, 'b'));
    }
}

// Windows from 8.1 on tells a window that handles each monitor's scale itself when it has moved
// to a monitor of another scale (WM_DPICHANGED, with the new dots per inch and the place and size
// suggested at them); Wine has one scale for every monitor and never does, so the test tells the
// window as Windows would. At 150%, 200% and back at 100%, every control stands at its place in
// the layout at that scale, in the dialog font of that scale, and the client area is the
// layout's.
TEST_F(Win32Window, MovedToAMonitorOfAnotherScaleTheWindowIsLaidOutAgainAtIt) {
    TForm1& f = *Form;
    const HWND form = H(Form.get());
    struct Placed {
        const TControl* control;
        RECT place; // in the client area at 96 dots per inch
    };
    const Placed placed[] = {
        {f.StartServerButton, {112, 184, 112 + 137, 184 + 25}},
        {f.GroupBox1, {6, 8, 6 + 553, 8 + 89}},
        {f.Edit1, {6 + 173, 8 + 21, 6 + 173 + 369, 8 + 21 + 21}},
        {f.Edit4, {6 + 304, 104 + 24, 6 + 304 + 121, 104 + 24 + 21}},
        {f.StopServerButton, {320, 184, 320 + 137, 184 + 25}},
    };
    const auto font = [](const TControl* control) {
        LOGFONTW info{};
        ::GetObjectW(reinterpret_cast<HFONT>(::SendMessageW(H(control), WM_GETFONT, 0, 0)),
                     sizeof info, &info);
        return info;
    };
    for (const int dpi : {144, 192, 96}) {
        SCOPED_TRACE(testing::Message() << dpi << " dots per inch");
        const auto scaled = [dpi](LONG pixels) { return ::MulDiv(pixels, dpi, 96); };
        RECT frame{0, 0, scaled(583), scaled(249)};
        ::AdjustWindowRectEx(&frame, static_cast<DWORD>(::GetWindowLongPtrW(form, GWL_STYLE)),
                             FALSE, static_cast<DWORD>(::GetWindowLongPtrW(form, GWL_EXSTYLE)));
        RECT suggested{};
        ::GetWindowRect(form, &suggested);
        suggested.right = suggested.left + frame.right - frame.left;
        suggested.bottom = suggested.top + frame.bottom - frame.top;
        ::SendMessageW(form, WM_DPICHANGED, MAKEWPARAM(dpi, dpi),
                       reinterpret_cast<LPARAM>(&suggested));

        // Windows holds a window to the size of the screen, which a monitor at 200% has room
        // for, but the test's screen may not: the client area is checked where it has room.
        if (suggested.right - suggested.left <= ::GetSystemMetrics(SM_CXMAXTRACK) &&
            suggested.bottom - suggested.top <= ::GetSystemMetrics(SM_CYMAXTRACK)) {
            RECT client{};
            ::GetClientRect(form, &client);
            EXPECT_EQ(client.right, scaled(583));
            EXPECT_EQ(client.bottom, scaled(249));
            EXPECT_EQ(f.StatusBar1->BoundsRect(), (TRect{0, 224, 583, 25}));
        }
        for (const Placed& p : placed) {
            RECT place{};
            ::GetWindowRect(H(p.control), &place);
            ::MapWindowPoints(nullptr, form, reinterpret_cast<POINT*>(&place), 2);
            EXPECT_EQ(place.left, scaled(p.place.left)) << p.control->Caption();
            EXPECT_EQ(place.top, scaled(p.place.top)) << p.control->Caption();
            EXPECT_EQ(place.right - place.left, scaled(p.place.right - p.place.left));
            EXPECT_EQ(place.bottom - place.top, scaled(p.place.bottom - p.place.top));
        }
        EXPECT_EQ(f.Edit1->BoundsRect(), (TRect{173, 21, 369, 21}));
        EXPECT_EQ(font(f.StartServerButton).lfHeight, -::MulDiv(8, dpi, 72));
        EXPECT_EQ(font(f.StartServerButton).lfWeight, FW_BOLD);
        EXPECT_EQ(font(f.Edit1).lfHeight, -::MulDiv(8, dpi, 72));
        EXPECT_EQ(font(f.Edit1).lfWeight, FW_NORMAL);
    }
}

// A folder's name in any script, whatever the system's code page: the tests run this in a
// Western European system (1252) and a Russian one (1251). The program started from a folder
// whose name the code page lacks (a Cyrillic one where it is 1252, "café" or a Chinese one where
// it is 1251) finds its defaults there, serves that folder's pages and logs there, never from a
// folder whose name merely looks alike ("cafe").
TEST_F(Win32Window, TheProgramStartedFromAFolderOfAnyNameServesAndLogsThere) {
    ASSERT_TRUE(InTheCodePageAskedFor()) << "the system's code page is " << SystemCodePage();
    const auto text = [](const std::filesystem::path& path) {
        const std::u8string utf8 = path.u8string();
        return std::string(utf8.begin(), utf8.end());
    };
    const auto makeSite = [](const std::filesystem::path& home, const std::string& page) {
        std::filesystem::create_directories(home / "Webpages");
        std::ofstream(home / "Webpages" / "index.htm", std::ios::binary) << page;
    };
    const std::filesystem::path top = Dir.Path();
    makeSite(top / "cafe", "a look-alike");
    for (const char8_t* name : {u8"Иван", u8"café", u8"中文", u8"🙂"}) {
        const std::filesystem::path home = top / name;
        const std::string page = text(name);
        makeSite(home, page);
        SCOPED_TRACE(page);

        const std::filesystem::path saved = std::filesystem::current_path();
        std::filesystem::current_path(home);
        TForm1 form(Application);
        std::filesystem::current_path(saved);
        const std::string root = text(home / "Webpages");
        const std::string log = root + "\\qorserver.log";
        EXPECT_EQ(form.Edit1->Text(), root);
        EXPECT_EQ(form.Edit5->Text(), log);

        form.Edit4->SetText(std::to_string(Port));
        form.StartServerButton->Click();
        EXPECT_EQ(TakeBoxes(), std::vector<RecordedBox>{});
        Client client(Port);
        client.Send("GET / HTTP/1.1\r\n\r\n");
        const std::string answer = client.ReadAll();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
        EXPECT_TRUE(answer.ends_with("\r\n\r\n" + page)) << answer;
        StopServer(&form);
        // The log shows the path in windows-1251, with '?' for what it lacks.
        std::ifstream in(home / "Webpages" / "qorserver.log", std::ios::binary);
        const std::string written((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
        EXPECT_NE(written.find(W(" - Сервер остановлен!")), std::string::npos);
        EXPECT_NE(written.find(W("Запрошенный ресурс: " + root + "\\index.htm")), std::string::npos)
            << written;
    }
    EXPECT_FALSE(std::filesystem::exists(top / "cafe" / "Webpages" / "qorserver.log"));
}

} // namespace

namespace {

// Windows shows a box of its own for a drive without its medium (an empty card reader or DVD
// drive) and holds the thread that touched the drive until somebody answers, unless the program
// has said that it handles such errors itself. The application's start, the program's first
// step, says so. (The test framework says so for itself too, so the test starts from the mode
// Windows gives a program.)
TEST(Win32Application, TheProgramsStartHandlesCriticalErrorsItself) {
    const UINT framework = ::GetErrorMode(); // given back: a later fault shows no box either
    ::SetErrorMode(0);
    TApplication application;
    int argc = 0;
    application.Initialize(argc, nullptr);
    const UINT both = SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX;
    EXPECT_EQ(::GetErrorMode() & both, both);
    ::SetErrorMode(framework);
}

} // namespace
