// What a screen reader on Windows reads of the running program's window, for the end-to-end
// tests under Wine: each window's Microsoft Active Accessibility object, as NVDA and JAWS ask
// for it (AccessibleObjectFromWindow), and where the keyboard's focus is (GetGUIThreadInfo).
// A program of the tests' own, run beside the program in the same Wine; it prints one line a
// thing, its fields separated by tabs, in UTF-8.
//
//   accessibility_probe names   the form, then each child window (their OBJID_CLIENT objects):
//                               kind, class, left, top (in the form's client area), role, name,
//                               then the names of the object's own children
//   accessibility_probe focus   whether the form is the active window of its thread, and the
//                               control that has the focus: class, left, top, name
#include <windows.h>

#include <oleacc.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string Utf8(const std::wstring& text) {
    if (text.empty())
        return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(),
                          size, nullptr, nullptr);
    return bytes;
}

void PrintLine(const std::vector<std::string>& fields) {
    std::string line;
    for (const std::string& field : fields)
        line += (line.empty() ? "" : "\t") + field;
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
}

std::string ClassOf(HWND window) {
    wchar_t name[128] = {};
    ::GetClassNameW(window, name, 128);
    return Utf8(name);
}

// A window's place in the form's client area.
POINT PlaceIn(HWND form, HWND window) {
    RECT place{};
    ::GetWindowRect(window, &place);
    POINT corner{place.left, place.top};
    ::ScreenToClient(form, &corner);
    return corner;
}

// The name of an object or of one of its children; "<none>" where it has none.
std::string NameOf(IAccessible* object, LONG child) {
    VARIANT id{};
    id.vt = VT_I4;
    id.lVal = child;
    BSTR name = nullptr;
    if (object->get_accName(id, &name) != S_OK || name == nullptr)
        return "<none>";
    const std::string text = Utf8(name);
    ::SysFreeString(name);
    return text;
}

std::string RoleOf(IAccessible* object) {
    VARIANT self{};
    self.vt = VT_I4;
    self.lVal = CHILDID_SELF;
    VARIANT role{};
    if (object->get_accRole(self, &role) != S_OK || role.vt != VT_I4) {
        ::VariantClear(&role);
        return "<none>";
    }
    return std::to_string(role.lVal);
}

// The object's line: what it is, and its children's names (a status bar's parts, say).
void PrintObject(const char* kind, HWND form, HWND window, LONG objectId) {
    IAccessible* object = nullptr;
    const POINT at = PlaceIn(form, window);
    std::vector<std::string> fields = {kind, ClassOf(window), std::to_string(at.x),
                                       std::to_string(at.y)};
    const HRESULT result =
        ::AccessibleObjectFromWindow(window, static_cast<DWORD>(objectId), __uuidof(IAccessible),
                                     reinterpret_cast<void**>(&object));
    if (result != S_OK || object == nullptr) {
        char code[32];
        std::snprintf(code, sizeof code, "<no object: %08lx>", static_cast<unsigned long>(result));
        fields.push_back(code);
        PrintLine(fields);
        return;
    }
    fields.push_back(RoleOf(object));
    fields.push_back(NameOf(object, CHILDID_SELF));
    LONG children = 0;
    if (object->get_accChildCount(&children) == S_OK)
        for (LONG child = 1; child <= children && child <= 16; ++child)
            fields.push_back(NameOf(object, child));
    object->Release();
    PrintLine(fields);
}

BOOL CALLBACK PrintChild(HWND window, LPARAM form) {
    PrintObject("child", reinterpret_cast<HWND>(form), window, OBJID_CLIENT);
    return TRUE;
}

} // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    if (what != "names" && what != "focus") {
        std::fprintf(stderr, "usage: accessibility_probe names|focus\n");
        return 2;
    }
    const HWND form = ::FindWindowW(L"QorServerForm", nullptr);
    if (form == nullptr) {
        std::fprintf(stderr, "the program's window was not found\n");
        return 1;
    }
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (what == "names") {
        PrintObject("window", form, form, OBJID_CLIENT);
        ::EnumChildWindows(form, PrintChild, reinterpret_cast<LPARAM>(form));
    } else {
        GUITHREADINFO thread{};
        thread.cbSize = sizeof thread;
        if (!::GetGUIThreadInfo(::GetWindowThreadProcessId(form, nullptr), &thread)) {
            std::fprintf(stderr, "GetGUIThreadInfo failed (%lu)\n", ::GetLastError());
            return 1;
        }
        PrintLine({"active", thread.hwndActive == form ? "form" : ClassOf(thread.hwndActive)});
        if (thread.hwndFocus == nullptr) {
            PrintLine({"focus", "<none>"});
        } else {
            const POINT at = PlaceIn(form, thread.hwndFocus);
            IAccessible* object = nullptr;
            std::string name = "<no object>";
            if (::AccessibleObjectFromWindow(thread.hwndFocus, static_cast<DWORD>(OBJID_CLIENT),
                                             __uuidof(IAccessible),
                                             reinterpret_cast<void**>(&object)) == S_OK &&
                object != nullptr) {
                name = NameOf(object, CHILDID_SELF);
                object->Release();
            }
            PrintLine({"focus", ClassOf(thread.hwndFocus), std::to_string(at.x),
                       std::to_string(at.y), name});
        }
    }
    std::fflush(stdout);
    ::CoUninitialize();
    return 0;
}
