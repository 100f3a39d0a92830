// What the fuzz targets share: a temporary folder of the run, and the check that
// ends the run with the name of the property an input broke.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace fuzz_support {

// The pattern of the run's folder: its path has the same length in every run, and so has the
// root's inside it, whose longest names the seeds are made for (WriteSeeds.cpp).
inline std::filesystem::path RunFolderPattern() {
    return std::filesystem::temp_directory_path() / "qorfuzz-XXXXXX";
}

// A fresh folder under the system's temporary folder, made at the first call and removed with
// everything in it when the run ends.
inline const std::filesystem::path& RunFolder() {
    static std::filesystem::path folder;
    if (folder.empty()) {
        std::string pattern = RunFolderPattern().string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        folder = pattern;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        });
    }
    return folder;
}

// Ends the run when a property that must hold for every input does not.
inline void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "violated: %s\n", what);
        std::abort();
    }
}

} // namespace fuzz_support
