// Whether a request's file is served, and why not: the one decision every 404 for a GET comes
// from.
#include "http/ServedFile.h"
#include "RequestPaths.h"
#include "ServerState.h"
#include "TestPlatform.h"
#include "log/EventLog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

using namespace testing_support;

namespace {

// What a request path gets; an opened file is closed again.
Refusal Decide(const std::string& resourcePath, std::string* opened = nullptr) {
    const FilePath path = BuildFilePath(resourcePath);
    platform::ReadStream file;
    const Refusal refusal = OpenServedFile(path, file);
    if (refusal == Refusal::None) {
        char first[512] = {};
        const int n = platform::ReadStreamBlock(file, first, sizeof first - 1);
        if (opened != nullptr)
            *opened = std::string(first, static_cast<std::size_t>(n));
        platform::CloseReadStream(file);
    }
    return refusal;
}

// Every path of the table gets its reason, and a served one the file it names, with the log
// open; the log, no longer written, is an ordinary file.
TEST(ServedFile, EachPathIsServedOrRefusedForItsReason) {
    TempDir top;
    const std::string root = request_paths::MakeRoot(top.Path());
    SetServedFiles(root, "index.htm");
    ASSERT_TRUE(OpenLog((std::filesystem::path(root) / "qorserver.log").string().c_str()));
    for (const request_paths::Case& c : request_paths::Cases(root)) {
        std::string opened;
        EXPECT_EQ(Decide(c.Path, &opened), c.Why) << c.Path;
        if (c.Why == Refusal::None) {
            EXPECT_EQ(opened, c.Body) << c.Path;
        }
    }
    // A folder is no regular file; Windows refuses even to open it for reading.
    for (const char* folder : {"sub", "sub/"}) {
        const Refusal refusal = Decide(folder);
        EXPECT_TRUE(refusal == Refusal::NotRegular || refusal == Refusal::CannotOpen) << folder;
    }
    CloseLog();
    EXPECT_EQ(Decide("qorserver.log"), Refusal::None) << "no longer written: an ordinary file";

    SetServedFiles("", "index.htm");
    EXPECT_EQ(Decide(""), Refusal::NoRoot);
    EXPECT_EQ(Decide((std::filesystem::path(root) / "a.htm").relative_path().string()),
              Refusal::NoRoot);
}

// FilePath holds 259 characters: a path of that length is served; a longer one is refused
// without opening anything, even where the cut path would name a file.
TEST(ServedFile, APathOf259CharactersIsServedAndALongerOneNeverOpensItsCutName) {
    TempDir top;
    const std::string root = top / "r";
    std::filesystem::create_directory(root);
    SetServedFiles(root, "index.htm");
    const std::size_t room = FilePathSize - 1 - root.size() - 1; // the name's share of 259
    ASSERT_LT(room, 250u) << "the temporary folder's path is too short for this test";
    const std::string fits(room, 'n');
    WriteFile(root + platform::PathSeparator + fits, "fits");
    WriteFile(root + platform::PathSeparator + fits + "x", "one too many");

    std::string opened;
    EXPECT_EQ(BuildFilePath(fits).Text, root + platform::PathSeparator + fits);
    EXPECT_EQ(Decide(fits, &opened), Refusal::None);
    EXPECT_EQ(opened, "fits");
    for (const std::string& longer : {fits + "x", fits + "xyz", fits + std::string(300, 'z')}) {
        EXPECT_FALSE(BuildFilePath(longer).Whole);
        EXPECT_EQ(Decide(longer), Refusal::TooLong) << longer.size();
    }
}

} // namespace
