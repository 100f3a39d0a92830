// The file services' native calls on POSIX descriptors.
#include "platform/Diagnostics.h"
#include "platform/Native.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace native {

std::string CurrentDirectory() {
    char path[PATH_MAX];
    return ::getcwd(path, sizeof path) != nullptr ? std::string(path) : std::string();
}

namespace {

FileIdentity IdentityOf(const struct stat& info) {
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino), -1,
            true};
}

int OpenRetrying(const char* path, int flags) {
    int descriptor;
    do {
        descriptor = ::open(path, flags | O_CLOEXEC | O_NOCTTY, 0666);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

// Opens what the path names only once it is known to be a regular file: opening a FIFO can
// block, or release a writer waiting in its own opening, and opening a device can act on the
// hardware. The name is first looked up without opening what it reaches (O_PATH), and that very
// file is then opened through the lookup's descriptor, so a name changed in between cannot slip
// something else in.
File OpenRegular(const char* path, int flags, std::int64_t& size, FileIdentity& identity,
                 bool& notRegular) {
    notRegular = false;
    const int found = OpenRetrying(path, O_PATH);
    if (found < 0)
        return NoFile;
    struct stat info {};
    const bool known = ::fstat(found, &info) == 0;
    if (!known || !S_ISREG(info.st_mode)) {
        notRegular = known;
        ::close(found);
        return NoFile;
    }
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", found);
    const int descriptor = OpenRetrying(self, flags);
    if (descriptor < 0 && errno == ENOENT)
        ReportProblem("/proc is not mounted: no file can be opened through what was looked up");
    ::close(found);
    if (descriptor < 0)
        return NoFile;
    // The link in /proc leads to the file the lookup reached, not to whatever the name reaches
    // now: what the lookup found holds for the opened file.
    size = static_cast<std::int64_t>(info.st_size);
    identity = IdentityOf(info);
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
    // A missing log is made as a new regular file, and only where nothing stands under its name
    // (O_EXCL, which does not follow a symbolic link either); should something appear there
    // first, it is looked at as any existing name is.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const File existing = OpenRegular(path, O_WRONLY | O_APPEND, size, identity, notRegular);
        if (existing != NoFile || errno != ENOENT || notRegular)
            return existing;
        const int made = OpenRetrying(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL);
        if (made >= 0) {
            struct stat info {};
            if (::fstat(made, &info) != 0) {
                ::close(made);
                return NoFile;
            }
            identity = IdentityOf(info);
            return made;
        }
        if (errno != EEXIST)
            return NoFile;
    }
    return NoFile;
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

// A device and inode number name one file.
bool SameFullFileId(File, File) {
    return true;
}

} // namespace native

} // namespace platform
