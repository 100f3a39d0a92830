// The file services' native calls on Win32 files. An opening is kept only when it turns out to
// be a regular disk file. Names that reach devices (DeviceNames.h) must be refused before any
// opening, since opening a device can block or touch hardware: the log's opening refuses them
// here, and a served file's path has passed them before it gets here.
#include <windows.h>

#include "platform/DeviceNames.h"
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
    identity = {info.dwVolumeSerialNumber,
                (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow, true};
    return reinterpret_cast<File>(handle);
}

HANDLE HandleOf(File file) {
    return reinterpret_cast<HANDLE>(file);
}

} // namespace

File OpenRegularFile(const char* path, std::int64_t& size, FileIdentity& identity,
                     bool& notRegular) {
    return KeepRegular(::CreateFileA(path, GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr),
                       &size, identity, notRegular);
}

File OpenAppendFile(const char* path, FileIdentity& identity) {
    if (RefusedByName(path))
        return NoFile;
    // Append access alone: the system puts every write at the file's end as it is then.
    bool notRegular = false;
    return KeepRegular(::CreateFileA(path, FILE_APPEND_DATA | SYNCHRONIZE,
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

} // namespace native

} // namespace win
