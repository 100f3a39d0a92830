// Stand-ins for the file services the server uses: the current directory, the path separator,
// a buffered binary read stream for served files, and the text-mode append stream of the log.
// Streams live in storage the caller provides: opening one allocates nothing. Every path is name
// text (FileNames.h).
#pragma once

#include "platform/WinTypes.h"

#include <cstddef>
#include <cstdint>

namespace platform {

// Joins the parts of a path where Windows puts a backslash: the platform's own, as the build
// says.
inline constexpr char PathSeparator = QOR_BACKSLASH_PATHS != 0 ? '\\' : '/';

// Writes the current directory and its NUL into buffer (room bytes) as name text, when it has
// fewer than `characters` characters as the system counts them (PathCharacters, FileNames.h)
// and its text fits; returns its length in bytes then. Returns 0, leaving buffer untouched,
// when it is longer or cannot be obtained.
std::size_t GetCurrentDirectoryText(std::size_t characters, char* buffer, std::size_t room);

// Which file an opening reached, however its path was spelled: the volume that holds it and
// its 64-bit number there. Where the system numbers files by more bits (Windows' ReFS), two
// files may share the 64-bit number: SameFile then asks the two open files for their full ids. So
// an identity is compared only while the file it was taken from is open.
struct FileIdentity {
    std::uint64_t Volume = 0;
    std::uint64_t Index = 0;
    std::intptr_t Opened = -1; // the open file it was taken from (native::File)
    bool Known = false;
};
bool SameFile(const FileIdentity& a, const FileIdentity& b);

// ---- Served files: binary reads through a buffer, with no locking.

// The stream lives on a connection thread's stack. At a thread's end the C library gives back
// to the kernel every stack page more than 16 KiB below where the thread stands then, and each
// page given back costs a fault when the next thread touches it again, and a flush of address
// translations on every processor. With 4 KiB here a connection thread stays well within those
// 16 KiB; 16 KiB here would take it past them, at a cost of a third of a request's processor time.
inline constexpr int ReadStreamBufferSize = 4 * 1024;

struct ReadStream {
    std::intptr_t Handle = -1;
    int Position = 0;        // next byte of Buffer to deliver
    int Filled = 0;          // bytes of Buffer that hold data
    std::int64_t Size = -1;  // the size found at the opening
    std::int64_t Unread = 0; // bytes of it not yet read into Buffer
    FileIdentity Identity;   // the file this opening reached
    bool NotRegular = false; // the last opening failed because the path is no regular file
    unsigned char Buffer[ReadStreamBufferSize];
};

// Opens a regular file for reading, letting other readers and writers in. Anything else
// (missing, a folder, a device, a pipe, no access) fails, and is never waited on. A path that
// may name a device by its name alone must have passed
// device_names::RefusedByName (DeviceNames.h) first.
bool OpenReadStream(ReadStream& stream, const char* path);
// The file's size as the file system reported it for this very opening; -1 when not open.
std::int64_t ReadStreamSize(const ReadStream& stream);
// The next count bytes into out; fewer when the data ends or a read fails first. The data
// ends at the size found at the opening, so what is read is what that size announced.
// Returns how many were given.
int ReadStreamBlock(ReadStream& stream, char* out, int count);
void CloseReadStream(ReadStream& stream);

// ---- The log: a text stream opened for appending (mode "at").

// A text stream's buffer, as the C library's streams have it.
inline constexpr int TextStreamBufferSize = 512;

struct TextAppendStream {
    std::intptr_t Handle = -1;
    int Used = 0;
    FileIdentity Identity; // the file this opening reached
    char Buffer[TextStreamBufferSize];
};

// Opens a regular file for appending, creating it when missing and never truncating it; every
// write lands at the file's end as it is at that moment, even if another program has
// lengthened it meanwhile. Anything that is not a regular file (a folder, a pipe, a device)
// fails, and the opening never waits.
bool OpenTextAppend(TextAppendStream& stream, const char* path);
// Text mode: every LF reaches the file as CR LF; all other bytes pass as they are. The bytes
// are passed to the file when the next write would not fit the buffer, and at close.
void WriteText(TextAppendStream& stream, const char* bytes, std::size_t count);
void CloseTextAppend(TextAppendStream& stream);

} // namespace platform
