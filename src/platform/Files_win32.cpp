// The file services' native calls on Win32 files. Paths are name text, UTF-8, and reach the
// wide functions as UTF-16: a name is opened as Windows has it, whatever the system's code page.
// An opening is kept only when it turns out to be a regular disk file. Names that reach devices
// (DeviceNames.h) must be refused before any opening, since opening a device can block or touch
// hardware: the log's opening refuses them here, and a served file's path has passed them before
// it gets here.
#include <windows.h>

#include "platform/Faults.h"
#include "platform/Native.h"
#include "platform/Wide_win32.h"
#include "text/DeviceNames.h"

#include <cstring>
#include <string>
#include <string_view>

namespace platform {

namespace native {

std::string CurrentDirectory() {
    // Asked for its length first: however long it is, the whole text, for the caller to judge.
    const ::DWORD room = ::GetCurrentDirectoryW(0, nullptr);
    std::wstring wide(room, L'\0');
    const ::DWORD length = room == 0 ? 0 : ::GetCurrentDirectoryW(room, wide.data());
    if (length == 0 || length >= room)
        return {}; // not obtained, or changed meanwhile to a longer one
    return NameTextFromWide({wide.data(), length});
}

namespace {

// The longest path handed to a file call, in UTF-16 units: more than any path setting holds.
constexpr std::size_t WidePathRoom = 1024;

// Which file the handle reached, by its 64-bit number (SameFullFileId looks further).
FileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& info) {
    const std::uint64_t index =
        FaultInjected(Fault::FileIndexNotUnique)
            ? 0
            : (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return {info.dwVolumeSerialNumber, index, -1, true};
}

// Keeps the handle only for a regular disk file (not a folder, a pipe or a device).
File KeepRegular(HANDLE handle, std::int64_t* size, FileIdentity& identity, bool& notRegular) {
    notRegular = false;
    if (handle == INVALID_HANDLE_VALUE)
        return NoFile;
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(handle) != FILE_TYPE_DISK || !::GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        ::CloseHandle(handle);
        notRegular = true;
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
    identity = IdentityOf(info);
    return reinterpret_cast<File>(handle);
}

HANDLE HandleOf(File file) {
    return reinterpret_cast<HANDLE>(file);
}

} // namespace

File OpenRegularFile(const char* path, std::int64_t& size, FileIdentity& identity,
                     bool& notRegular) {
    notRegular = false;
    wchar_t wide[WidePathRoom];
    if (!WideFromNameText(path, wide, WidePathRoom))
        return NoFile;
    return KeepRegular(::CreateFileW(wide, GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr),
                       &size, identity, notRegular);
}

File OpenAppendFile(const char* path, FileIdentity& identity) {
    wchar_t wide[WidePathRoom];
    if (device_names::RefusedByName(path) || !WideFromNameText(path, wide, WidePathRoom))
        return NoFile;
    // Append access alone, so that the system puts every write at the file's end as it is then;
    // and the right to read the attributes, so that the file is known by the same number as it
    // is when it is opened for reading.
    bool notRegular = false;
    return KeepRegular(::CreateFileW(wide, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr),
                       nullptr, identity, notRegular);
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

// Windows numbers files by 128 bits where the file system does (ReFS, whose 64-bit numbers need
// not be unique): GetFileInformationByHandleEx gives them from Windows 8 on. Windows 7 has only
// the 64-bit number, unique on the file systems it has. Each asking is a round trip to the system
// (under Wine, to its server), so it is asked only of a likely match, never at an opening.
bool SameFullFileId(File a, File b) {
    FILE_ID_INFO first{}, second{};
    if (FaultInjected(Fault::NoFileIdInfo) ||
        !::GetFileInformationByHandleEx(HandleOf(a), FileIdInfo, &first, sizeof first) ||
        !::GetFileInformationByHandleEx(HandleOf(b), FileIdInfo, &second, sizeof second))
        return true;
    return first.VolumeSerialNumber == second.VolumeSerialNumber &&
           std::memcmp(&first.FileId, &second.FileId, sizeof first.FileId) == 0;
}

} // namespace native

} // namespace platform
