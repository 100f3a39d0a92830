// The file services' native calls on Win32 files.
//
// Some names reach something other than a file on Windows whatever folder they stand in: the
// reserved device names (CON, NUL, COM1, ...; also with an extension), a ':' (a drive, or a
// file's alternate data stream), and the device namespace (\\.\). Such a path is refused by
// its name before any opening, since opening a device can block or touch hardware; what
// remains is opened and kept only when it turns out to be a regular disk file.
#include <windows.h>

#include "platform/Native.h"

#include <cstring>
#include <string_view>

namespace win {

const char PathSeparator = '\\';

DWORD GetCurrentDirectoryA(DWORD bufferLength, char* buffer) {
    return ::GetCurrentDirectoryA(bufferLength, buffer);
}

namespace native {

namespace {

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

char Upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool SameLetters(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Upper(a[i]) != Upper(b[i]))
            return false;
    return true;
}

// A path component that names a device: its part before the first dot, without the blanks
// Windows drops at its end, is a reserved name, in any case.
bool IsDeviceName(std::string_view component) {
    std::string_view base = component.substr(0, component.find('.'));
    while (!base.empty() && base.back() == ' ')
        base.remove_suffix(1);
    for (const std::string_view name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
        if (SameLetters(base, name))
            return true;
    return base.size() == 4 &&
           (SameLetters(base.substr(0, 3), "COM") || SameLetters(base.substr(0, 3), "LPT")) &&
           base[3] >= '1' && base[3] <= '9';
}

bool RefusedByName(const char* path) {
    std::string_view rest(path);
    if (rest.empty())
        return true;
    // The device namespace, and the long-path prefix before anything but a drive or a share.
    if (rest.size() >= 4 && IsSeparator(rest[0]) && IsSeparator(rest[1]) &&
        (rest[2] == '.' || rest[2] == '?') && IsSeparator(rest[3])) {
        if (rest[2] == '.')
            return true;
        rest.remove_prefix(4);
        if (SameLetters(rest.substr(0, 4), "UNC\\"))
            rest.remove_prefix(4);
        else if (!(rest.size() >= 3 && rest[1] == ':' && IsSeparator(rest[2])))
            return true;
    }
    // A drive letter's colon; no other.
    if (rest.size() >= 2 && rest[1] == ':' && Upper(rest[0]) >= 'A' && Upper(rest[0]) <= 'Z')
        rest.remove_prefix(2);
    if (rest.find(':') != std::string_view::npos)
        return true;
    while (!rest.empty()) {
        const std::size_t end = rest.find_first_of("\\/");
        if (IsDeviceName(rest.substr(0, end)))
            return true;
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return false;
}

// Keeps the handle only for a regular disk file (not a folder, a pipe or a device).
File KeepRegular(HANDLE handle, std::int64_t* size, FileIdentity& identity) {
    if (handle == INVALID_HANDLE_VALUE)
        return NoFile;
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(handle) != FILE_TYPE_DISK || !::GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        ::CloseHandle(handle);
        return NoFile;
    }
    if (size != nullptr) {
        LARGE_INTEGER bytes{};
        if (!::GetFileSizeEx(handle, &bytes)) {
            ::CloseHandle(handle);
            return NoFile;
        }
        *size = bytes.QuadPart;
    }
    identity = {info.dwVolumeSerialNumber,
                (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow, true};
    return reinterpret_cast<File>(handle);
}

HANDLE HandleOf(File file) {
    return reinterpret_cast<HANDLE>(file);
}

} // namespace

File OpenRegularFile(const char* path, std::int64_t& size, FileIdentity& identity) {
    if (RefusedByName(path))
        return NoFile;
    return KeepRegular(::CreateFileA(path, GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr),
                       &size, identity);
}

File OpenAppendFile(const char* path, FileIdentity& identity) {
    if (RefusedByName(path))
        return NoFile;
    // Append access alone: the system puts every write at the file's end as it is then.
    return KeepRegular(::CreateFileA(path, FILE_APPEND_DATA | SYNCHRONIZE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr),
                       nullptr, identity);
}

int Read(File file, char* buffer, int count) {
    ::DWORD got = 0;
    if (!::ReadFile(HandleOf(file), buffer, static_cast<::DWORD>(count), &got, nullptr))
        return -1;
    return static_cast<int>(got);
}

bool WriteAll(File file, const char* bytes, std::size_t count) {
    while (count > 0) {
        ::DWORD written = 0;
        if (!::WriteFile(HandleOf(file), bytes, static_cast<::DWORD>(count), &written, nullptr) ||
            written == 0)
            return false;
        bytes += written;
        count -= written;
    }
    return true;
}

void CloseFile(File file) {
    ::CloseHandle(HandleOf(file));
}

} // namespace native

} // namespace win
