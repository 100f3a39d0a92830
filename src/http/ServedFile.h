// Which file a GET request is answered with: FilePath built from the settings, and the one
// decision whether that file is served or the request gets 404.
#pragma once

#include "platform/FileNames.h"
#include "platform/Files.h"

#include <string_view>

// FilePathSize: 259 characters and a NUL, the characters counted as the system counts them
// (PathCharacters, FileNames.h).
inline constexpr int FilePathSize = static_cast<int>(platform::PathCharacterLimit) + 1;
// The bytes those characters take at most in name text, and the NUL.
inline constexpr std::size_t FilePathTextSize =
    (FilePathSize - 1) * platform::BytesPerPathCharacter + 1;

// The root directory, one separator, then the file name that the request path names, or the
// index file name when the request path is empty, in name text. Text holds what fits (the log
// shows it); Whole says that nothing had to be cut.
struct FilePath {
    char Text[FilePathTextSize];
    std::size_t NameAt; // where the name begins in Text, after the root and the separator
    bool Whole;         // the whole path fits in 259 characters
    bool HasRoot;       // the root directory is not empty
    bool FromRequest;   // the name is the request's, not the index file's
    bool HasNul;        // the request path holds an escaped NUL ("%00", kept as it came)
    bool Representable; // the system can read each character of the name
};

// The request path as browsers send it (from just after "GET /" to the first space, "&" or
// "?"), read as the name of a file: each "%" and two hex digits decoded once into that byte;
// bytes that are valid UTF-8 taken as UTF-8, any others read in the system's code page
// (NameTextFromRequest, FileNames.h). Every check after this sees the name so read. Reads
// RootDirectory and IndexFileName together, under the settings' lock.
FilePath BuildFilePath(std::string_view requestPath);

// Why a request's file is not served; every reason is answered with 404.
enum class Refusal {
    None,             // served: the file is open
    NulByte,          // an escaped NUL ("%00"), which no file name holds
    NotRepresentable, // bytes of the name that the system's code page has no character for
    Outside,          // the name holds "..": it could lead out of the root
    TooLong,          // the path would not fit in 259 characters; a cut one could name another file
    NoRoot,           // an empty root would put the path at the top of the file system
    ReservedName,     // names a device, a drive or a data stream where names can (Windows)
    NotRegular,       // a folder, a pipe, a device
    IsLog,            // the log being written, however its path is spelled
    CannotOpen,       // missing, no access, a name the file system rejects
};

// The one place that decides whether a request's file is served: on None, file is open on it
// and the caller sends it and closes it; on any other reason nothing is open.
Refusal OpenServedFile(const FilePath& path, platform::ReadStream& file);
