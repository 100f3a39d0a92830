// Fuzz target for the decision whether a request's file is served: any bytes as the request
// path, against a small root whose parent holds files that must never be served, with the log
// open inside the root.
//
// Oracle: the request is refused (404), or what was opened is one of the root's own files other
// than the log, judged by what the system opened, whatever the request path spelled: by its
// identity, and by the path the system gives the open descriptor (Linux's /proc/self/fd), which
// lies under the root's canonical path and is not the log's.
#include "RequestPaths.h"
#include "ServerState.h"
#include "http/ServedFile.h"
#include "log/EventLog.h"
#include "platform/Files.h"

#include "FuzzSupport.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

using namespace fuzz_support;

namespace {

std::filesystem::path Top;                    // the temporary folder of this run
std::vector<platform::FileIdentity> Servable; // the root's files, the log excepted
std::filesystem::path CanonicalRoot;          // the root, as the system resolves it
std::filesystem::path CanonicalLog;           // the log, as the system resolves it

// Where the system says an open descriptor leads, links and "." resolved.
std::filesystem::path OpenedPath(std::intptr_t descriptor) {
    return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(descriptor));
}

bool Under(const std::filesystem::path& path, const std::filesystem::path& folder) {
    const auto [inFolder, inPath] =
        std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return inFolder == folder.end() && inPath != path.end();
}

// The request path table's root, under a fresh temporary folder whose parent holds files that
// must never be served, with the log open inside it.
void MakeRoot() {
    Top = RunFolder();
    const std::filesystem::path root = request_paths::MakeRoot(Top);
    SetServedFiles(root.string(), "index.htm");
    if (!OpenLog((root / "qorserver.log").c_str()))
        std::abort();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file())
            continue;
        platform::ReadStream file;
        if (platform::OpenReadStream(file, entry.path().c_str())) {
            if (!IsLogFile(file.Identity)) // the log has other names in the root too
                Servable.push_back(file.Identity);
            platform::CloseReadStream(file);
        }
    }
    CanonicalRoot = std::filesystem::canonical(root);
    CanonicalLog = std::filesystem::canonical(root / "qorserver.log");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::once_flag once;
    std::call_once(once, MakeRoot);
    // A request path never holds a NUL (a receive's text ends at its first) and fits the
    // request text.
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string_view resourcePath =
        input.substr(0, std::min(input.find(static_cast<char>(0)), std::size_t{4095}));

    const FilePath path = BuildFilePath(resourcePath);
    platform::ReadStream file;
    const Refusal refusal = OpenServedFile(path, file);
    if (refusal != Refusal::None)
        return 0;

    bool rootsOwn = false;
    for (const platform::FileIdentity& allowed : Servable)
        rootsOwn = rootsOwn || platform::SameFile(allowed, file.Identity);
    const std::filesystem::path opened = OpenedPath(file.Handle);
    platform::CloseReadStream(file);
    Check(rootsOwn, "a served file is one of the root's own, never the log");
    Check(Under(opened, CanonicalRoot), "a served file lies under the root");
    Check(opened != CanonicalLog, "a served file is not the log");
    return 0;
}
