// FilePath and the decision whether a request's file is served.
//
// The request path is read as browsers send it: escapes decoded once, a UTF-8 name taken as
// UTF-8. Every check below sees the name so read, so that no spelling of a dangerous name gets
// past them. Nothing outside the root is ever opened: a name with ".." is refused before any
// opening, so is a path that would not fit (a cut one could name another file) and one under an
// empty root. Names that reach devices are refused by their name before any opening where the
// file system has them, and only a regular file is kept; the log being written, with every
// client's request in it, is never served.
#include "http/ServedFile.h"

#include "ServerState.h"
#include "log/EventLog.h"
#include "platform/FileNames.h"
#include "text/DeviceNames.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>

namespace {

// A request path's bytes with its escapes decoded, as far as they may name a file: a name that
// fits in a path has at most 259 characters, of at most 4 bytes each in UTF-8.
constexpr std::size_t DecodedRoom = 4 * (FilePathSize - 1);

struct DecodedPath {
    char Bytes[DecodedRoom];
    std::size_t Length = 0; // all the decoded bytes, also those beyond the room
    bool HasNul = false;
    std::string_view View() const { return {Bytes, std::min(Length, DecodedRoom)}; }
    bool Whole() const { return Length <= DecodedRoom; }
};

// The byte that two hex digits at text give, or -1 when they are not two hex digits.
int EscapedByte(const char* text) {
    unsigned value = 0;
    const auto [end, failure] = std::from_chars(text, text + 2, value, 16);
    return failure == std::errc{} && end == text + 2 ? static_cast<int>(value) : -1;
}

// Once: "%252e" becomes "%2e", never ".". A "%" without two hex digits after it stays. An
// escaped NUL is noted and kept as it was sent: no file name holds one, and the path shown in
// the log then says what was asked for.
void DecodeEscapes(std::string_view raw, DecodedPath& decoded) {
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char byte = raw[i];
        const int value = byte == '%' && i + 2 < raw.size() ? EscapedByte(&raw[i + 1]) : -1;
        if (value >= 0) {
            if (value == 0) {
                decoded.HasNul = true;
            } else {
                byte = static_cast<char>(value);
                i += 2;
            }
        }
        if (decoded.Length < DecodedRoom)
            decoded.Bytes[decoded.Length] = byte;
        ++decoded.Length;
    }
}

} // namespace

FilePath BuildFilePath(std::string_view requestPath) {
    FilePath path{};
    DecodedPath decoded;
    DecodeEscapes(requestPath, decoded);
    path.FromRequest = !requestPath.empty();
    path.HasNul = decoded.HasNul;
    path.Representable = true;
    // The request's name as the file calls take it.
    std::string_view name = decoded.View();
    bool nameWhole = decoded.Whole();
    char converted[FilePathTextSize];
    if (nameWhole) {
        const platform::SystemName systemName =
            platform::NameTextFromRequest(name, converted, sizeof converted);
        name = {converted, systemName.Length};
        nameWhole = systemName.Fits;
        path.Representable = systemName.Representable;
    }

    std::shared_lock<std::shared_mutex> settings(SettingsLock);
    const std::string_view root = ServerSettings.RootDirectory;
    if (!path.FromRequest)
        name = ServerSettings.IndexFileName;
    constexpr std::size_t Limit = FilePathSize - 1;
    std::size_t at = 0;
    std::size_t characters = 0;
    const auto put = [&](std::string_view part) {
        const std::string_view fits = platform::PathPrefix(part, Limit - characters);
        std::memcpy(path.Text + at, fits.data(), fits.size());
        at += fits.size();
        characters += platform::PathCharacters(fits);
    };
    put(root);
    put({&platform::PathSeparator, 1});
    path.NameAt = at;
    put(name);
    path.Text[at] = '\0';
    path.Whole =
        nameWhole && platform::PathCharacters(root) + 1 + platform::PathCharacters(name) <= Limit;
    path.HasRoot = !root.empty();
    return path;
}

Refusal OpenServedFile(const FilePath& path, platform::ReadStream& file) {
    if (path.HasNul)
        return Refusal::NulByte;
    if (!path.Representable)
        return Refusal::NotRepresentable;
    if (path.FromRequest &&
        std::string_view(path.Text + path.NameAt).find("..") != std::string_view::npos)
        return Refusal::Outside;
    if (!path.Whole)
        return Refusal::TooLong;
    if (!path.HasRoot)
        return Refusal::NoRoot;
    if (platform::DeviceNamesReserved && device_names::RefusedByName(path.Text))
        return Refusal::ReservedName;
    if (!platform::OpenReadStream(file, path.Text))
        return file.NotRegular ? Refusal::NotRegular : Refusal::CannotOpen;
    if (IsLogFile(file.Identity)) {
        platform::CloseReadStream(file);
        return Refusal::IsLog;
    }
    return Refusal::None;
}
