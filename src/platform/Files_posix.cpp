// The file services' native calls on POSIX descriptors.
#include "platform/Native.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace win {

const char PathSeparator = '/';

DWORD GetCurrentDirectoryA(DWORD bufferLength, char* buffer) {
    char path[PATH_MAX];
    if (::getcwd(path, sizeof path) == nullptr)
        return 0;
    const std::size_t length = std::strlen(path);
    if (length + 1 > bufferLength)
        return static_cast<DWORD>(length + 1);
    std::memcpy(buffer, path, length + 1);
    return static_cast<DWORD>(length);
}

namespace native {

namespace {

// Opens without waiting (a FIFO would otherwise hang the opening) and without making a
// terminal the controlling one, then keeps the descriptor only for a regular file; a regular
// file's reads and writes ignore O_NONBLOCK, so it can stay.
File OpenRegular(const char* path, int flags, std::int64_t& size, FileIdentity& identity,
                 bool& notRegular) {
    notRegular = false;
    int descriptor;
    do {
        descriptor = ::open(path, flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0)
        return NoFile;
    struct stat info {};
    if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(descriptor);
        notRegular = true;
        return NoFile;
    }
    size = static_cast<std::int64_t>(info.st_size);
    identity = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                true};
    return descriptor;
}

} // namespace

File OpenRegularFile(const char* path, std::int64_t& size, FileIdentity& identity,
                     bool& notRegular) {
    return OpenRegular(path, O_RDONLY, size, identity, notRegular);
}

File OpenAppendFile(const char* path, FileIdentity& identity) {
    std::int64_t size = 0;
    bool notRegular = false;
    return OpenRegular(path, O_WRONLY | O_APPEND | O_CREAT, size, identity, notRegular);
}

int Read(File file, char* buffer, int count) {
    ssize_t n;
    do {
        n = ::read(static_cast<int>(file), buffer, static_cast<std::size_t>(count));
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int>(n);
}

bool WriteAll(File file, const char* bytes, std::size_t count) {
    while (count > 0) {
        const ssize_t n = ::write(static_cast<int>(file), bytes, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

void CloseFile(File file) {
    ::close(static_cast<int>(file));
}

} // namespace native

} // namespace win
