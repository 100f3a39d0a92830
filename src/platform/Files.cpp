// The file services' shared logic over the platform's own files (Native.h): the current
// directory's bounds, the read stream's buffer bounded by the size found at the opening, and the
// log stream's text mode and buffer.
#include "platform/Files.h"

#include "platform/FileNames.h"
#include "platform/Native.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace platform {

namespace {

void Flush(TextAppendStream& stream) {
    if (stream.Used > 0) // a failed write loses its bytes; nothing reports it
        native::WriteAll(stream.Handle, stream.Buffer, static_cast<std::size_t>(stream.Used));
    stream.Used = 0;
}

// Reads up to count bytes of what is left of the announced size into out: the count read, 0
// at its end or on a failed read.
int ReadAnnounced(ReadStream& stream, char* out, int count) {
    const int want = static_cast<int>(std::min<std::int64_t>(count, stream.Unread));
    if (stream.Handle == native::NoFile || want == 0)
        return 0;
    const int n = native::Read(stream.Handle, out, want);
    if (n <= 0)
        return 0;
    stream.Unread -= n;
    return n;
}

// Refills the buffer with what is left of the announced size; false at its end or on a
// failed read.
bool FillReadStream(ReadStream& stream) {
    const int n =
        ReadAnnounced(stream, reinterpret_cast<char*>(stream.Buffer), sizeof stream.Buffer);
    if (n == 0)
        return false;
    stream.Filled = n;
    stream.Position = 0;
    return true;
}

} // namespace

std::size_t GetCurrentDirectoryText(std::size_t characters, char* buffer, std::size_t room) {
    const std::string text = native::CurrentDirectory();
    if (text.empty() || PathCharacters(text) + 1 > characters || text.size() + 1 > room)
        return 0;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return text.size();
}

bool SameFile(const FileIdentity& a, const FileIdentity& b) {
    // The whole numbers are asked for only where the 64-bit ones agree: a served file is
    // compared with the log on every request, and is nearly never the log.
    return a.Known && b.Known && a.Volume == b.Volume && a.Index == b.Index &&
           native::SameFullFileId(a.Opened, b.Opened);
}

bool OpenReadStream(ReadStream& stream, const char* path) {
    stream.Position = stream.Filled = 0;
    stream.Identity = {};
    std::int64_t size = -1;
    stream.Handle = native::OpenRegularFile(path, size, stream.Identity, stream.NotRegular);
    if (stream.Handle == native::NoFile)
        return false;
    stream.Identity.Opened = stream.Handle;
    stream.Size = stream.Unread = size;
    return true;
}

std::int64_t ReadStreamSize(const ReadStream& stream) {
    return stream.Handle == native::NoFile ? -1 : stream.Size;
}

int ReadStreamBlock(ReadStream& stream, char* out, int count) {
    int given = 0;
    while (given < count) {
        if (stream.Position == stream.Filled && count - given >= ReadStreamBufferSize) {
            // A block at least as large as the stream's buffer is read straight into place.
            const int n = ReadAnnounced(stream, out + given, count - given);
            if (n == 0)
                break;
            given += n;
            continue;
        }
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
    if (stream.Handle != native::NoFile)
        native::CloseFile(stream.Handle);
    stream.Handle = native::NoFile;
    stream.Position = stream.Filled = 0;
}

bool OpenTextAppend(TextAppendStream& stream, const char* path) {
    stream.Used = 0;
    stream.Identity = {};
    stream.Handle = native::OpenAppendFile(path, stream.Identity);
    stream.Identity.Opened = stream.Handle;
    return stream.Handle != native::NoFile;
}

void WriteText(TextAppendStream& stream, const char* bytes, std::size_t count) {
    if (stream.Handle == native::NoFile)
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
    if (stream.Handle == native::NoFile)
        return;
    Flush(stream);
    native::CloseFile(stream.Handle);
    stream.Handle = native::NoFile;
}

} // namespace platform
