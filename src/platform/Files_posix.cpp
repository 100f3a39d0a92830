// File stand-ins on POSIX descriptors.
#include "platform/Files.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace win {

namespace {

void WriteAll(int descriptor, const char* bytes, std::size_t count) {
    while (count > 0) {
        const ssize_t n = ::write(descriptor, bytes, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // a failed write loses its bytes; nothing reports it
        bytes += n;
        count -= static_cast<std::size_t>(n);
    }
}

void Flush(TextAppendStream& stream) {
    if (stream.Used > 0)
        WriteAll(static_cast<int>(stream.Handle), stream.Buffer,
                 static_cast<std::size_t>(stream.Used));
    stream.Used = 0;
}

// Refills the buffer with what is left of the announced size; false at its end or on a
// failed read.
bool FillReadStream(ReadStream& stream) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::int64_t>(sizeof stream.Buffer, stream.Unread));
    if (stream.Handle < 0 || want == 0)
        return false;
    ssize_t n;
    do {
        n = ::read(static_cast<int>(stream.Handle), stream.Buffer, want);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return false;
    stream.Unread -= n;
    stream.Filled = static_cast<int>(n);
    stream.Position = 0;
    return true;
}

} // namespace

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

bool OpenReadStream(ReadStream& stream, const char* path) {
    stream.Handle = -1;
    stream.Position = stream.Filled = 0;
    // O_NONBLOCK keeps a FIFO from hanging the open; a regular file's reads ignore it, so it
    // can stay.
    const int descriptor = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (descriptor < 0)
        return false;
    struct stat info {};
    if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(descriptor);
        return false;
    }
    stream.Handle = descriptor;
    stream.Size = stream.Unread = static_cast<std::int64_t>(info.st_size);
    return true;
}

std::int64_t ReadStreamSize(const ReadStream& stream) {
    return stream.Handle < 0 ? -1 : stream.Size;
}

int ReadStreamBlock(ReadStream& stream, char* out, int count) {
    int given = 0;
    while (given < count) {
        if (stream.Position == stream.Filled && !FillReadStream(stream))
            break;
        const int take = std::min(count - given, stream.Filled - stream.Position);
        std::memcpy(out + given, stream.Buffer + stream.Position, static_cast<std::size_t>(take));
        stream.Position += take;
        given += take;
    }
    return given;
}

void CloseReadStream(ReadStream& stream) {
    if (stream.Handle >= 0)
        ::close(static_cast<int>(stream.Handle));
    stream.Handle = -1;
    stream.Position = stream.Filled = 0;
}

bool OpenTextAppend(TextAppendStream& stream, const char* path) {
    stream.Used = 0;
    const int descriptor = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    stream.Handle = descriptor;
    return descriptor >= 0;
}

void WriteText(TextAppendStream& stream, const char* bytes, std::size_t count) {
    if (stream.Handle < 0)
        return;
    std::size_t translated = count;
    for (std::size_t i = 0; i < count; ++i)
        translated += bytes[i] == '\n';
    if (stream.Used + translated > sizeof stream.Buffer)
        Flush(stream);
    for (std::size_t i = 0; i < count; ++i) {
        const int need = bytes[i] == '\n' ? 2 : 1;
        if (stream.Used + need > static_cast<int>(sizeof stream.Buffer))
            Flush(stream); // only a write larger than the whole buffer gets here
        if (bytes[i] == '\n')
            stream.Buffer[stream.Used++] = '\r';
        stream.Buffer[stream.Used++] = bytes[i];
    }
}

void CloseTextAppend(TextAppendStream& stream) {
    if (stream.Handle < 0)
        return;
    Flush(stream);
    ::close(static_cast<int>(stream.Handle));
    stream.Handle = -1;
}

} // namespace win
