// Whether a request's file is served, and why not: the one decision every 404 for a GET comes
// from.
#include "http/ServedFile.h"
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
        char first[64] = {};
        const int n = platform::ReadStreamBlock(file, first, sizeof first - 1);
        if (opened != nullptr)
            *opened = std::string(first, static_cast<std::size_t>(n));
        platform::CloseReadStream(file);
    }
    return refusal;
}

TEST(ServedFile, EachPathIsServedOrRefusedForItsReason) {
    TempDir top;
    const std::string root = top / "root";
    std::filesystem::create_directories(std::filesystem::path(root) / "sub");
    const auto inRoot = [&](const std::string& name) {
        return (std::filesystem::path(root) / name).make_preferred().string();
    };
    WriteFile(inRoot("index.htm"), "index");
    WriteFile(inRoot("a.htm"), "page a");
    WriteFile(inRoot("qorserver.log"), "the log");
    std::filesystem::create_hard_link(inRoot("qorserver.log"), inRoot("link.log"));
    WriteFile(top / "secret.htm", "secret");
    std::ofstream(std::filesystem::path(root) / u8"日.htm", std::ios::binary) << "day";
    std::ofstream(std::filesystem::path(root) / u8"фото.htm", std::ios::binary) << "photo";
    SetServedFiles(root, "index.htm");
    ASSERT_TRUE(OpenLog(inRoot("qorserver.log").c_str()));

    struct Case {
        const char* resourcePath;
        Refusal refusal;
        const char* served;
    };
    const Refusal device =
        platform::DeviceNamesReserved ? Refusal::ReservedName : Refusal::CannotOpen;
    const Case cases[] = {
        {"", Refusal::None, "index"},
        {"a.htm", Refusal::None, "page a"},
        {"sub/../a.htm", Refusal::Outside, nullptr},
        {"../secret.htm", Refusal::Outside, nullptr},
        {"..", Refusal::Outside, nullptr},
        {"missing.htm", Refusal::CannotOpen, nullptr},
        {"qorserver.log", Refusal::IsLog, nullptr},
        {"./qorserver.log", Refusal::IsLog, nullptr},
        {"link.log", Refusal::IsLog, nullptr}, // another name of the same file
        {"CON", device, nullptr},
        {"a.htm:stream", device, nullptr},
        // The request path's escapes are decoded before every check.
        {"%61.htm", Refusal::None, "page a"},
        {"%2e%2e/secret.htm", Refusal::Outside, nullptr},
        {"a.htm%00", Refusal::NulByte, nullptr},
        {"%71orserver.log", Refusal::IsLog, nullptr},
        {"%43ON", device, nullptr},
        // A name as browsers send it, in UTF-8, whatever the system's code page has.
        {"%E6%97%A5.htm", Refusal::None, "day"},
        {"%D1%84%D0%BE%D1%82%D0%BE.htm", Refusal::None, "photo"},
    };
    for (const Case& c : cases) {
        std::string opened;
        EXPECT_EQ(Decide(c.resourcePath, &opened), c.refusal) << c.resourcePath;
        if (c.served != nullptr) {
            EXPECT_EQ(opened, c.served) << c.resourcePath;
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
    EXPECT_EQ(Decide(std::filesystem::path(inRoot("a.htm")).relative_path().string()),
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
