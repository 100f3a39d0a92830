// FilePath and the decision whether a request's file is served.
//
// Nothing outside the root is ever opened: a request path with ".." is refused before any
// opening, so is a path that would not fit (a cut one could name another file) and one under an
// empty root. Names that reach devices are refused by their name before any opening where the
// file system has them, and only a regular file is kept; the log being written, with every
// client's request in it, is never served.
#include "http/ServedFile.h"

#include "ServerState.h"
#include "log/EventLog.h"
#include "platform/DeviceNames.h"

#include <algorithm>
#include <cstring>
#include <mutex>

FilePath BuildFilePath(std::string_view resourcePath) {
    std::shared_lock<std::shared_mutex> settings(SettingsLock);
    const std::string_view root = ServerSettings.RootDirectory;
    const std::string_view name =
        resourcePath.empty() ? std::string_view(ServerSettings.IndexFileName) : resourcePath;
    FilePath path{};
    std::size_t at = 0;
    const auto put = [&](std::string_view part) {
        const std::size_t take = std::min(part.size(), FilePathSize - 1 - at);
        std::memcpy(path.Text + at, part.data(), take);
        at += take;
    };
    put(root);
    put({&win::PathSeparator, 1});
    put(name);
    path.Text[at] = '\0';
    path.Whole = root.size() + 1 + name.size() <= FilePathSize - 1;
    path.HasRoot = !root.empty();
    return path;
}

Refusal OpenServedFile(std::string_view resourcePath, const FilePath& path, win::ReadStream& file) {
    if (resourcePath.find("..") != std::string_view::npos)
        return Refusal::Outside;
    if (!path.Whole)
        return Refusal::TooLong;
    if (!path.HasRoot)
        return Refusal::NoRoot;
    if (win::DeviceNamesReserved && win::RefusedByName(path.Text))
        return Refusal::ReservedName;
    if (!win::OpenReadStream(file, path.Text))
        return file.NotRegular ? Refusal::NotRegular : Refusal::CannotOpen;
    if (IsLogFile(file.Identity)) {
        win::CloseReadStream(file);
        return Refusal::IsLog;
    }
    return Refusal::None;
}
