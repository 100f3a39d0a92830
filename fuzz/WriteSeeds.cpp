// Writes the fuzz targets' seeds that the request path table makes (RequestPaths.h), one folder
// a target, into the folder given: each path as the path policy fuzzer takes it, and as a whole
// GET request as the request fuzzer takes one, in receives of a length byte and that many bytes.
//   fuzz_seeds FOLDER
#include "FuzzSupport.h"
#include "RequestPaths.h"

#include <cstdio>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds FOLDER\n");
        return 2;
    }
    const std::filesystem::path out = argv[1];
    std::filesystem::create_directories(out / "path_policy_fuzzer");
    std::filesystem::create_directories(out / "request_fuzzer");
    // The longest names are those of the root a run makes: its folder's path has the same length.
    const std::string root = (fuzz_support::RunFolderPattern() / "root").string();
    int index = 0;
    for (const request_paths::Case& c : request_paths::Cases(root)) {
        const std::string name = "table-" + std::to_string(index++);
        request_paths::WriteFileAt(out / "path_policy_fuzzer" / name, c.Path);
        const std::string request = "GET /" + c.Path + " HTTP/1.1\r\nHost: x\r\n\r\n";
        std::string receives;
        for (std::size_t at = 0; at < request.size(); at += 255) {
            const std::string piece = request.substr(at, 255);
            receives += static_cast<char>(piece.size());
            receives += piece;
        }
        request_paths::WriteFileAt(out / "request_fuzzer" / name, receives);
    }
    return 0;
}
