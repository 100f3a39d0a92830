// The one table of request paths as browsers and attackers send them, with the root they are
// asked of: each path and what it reaches there, a file's bytes or the reason it is refused.
// Used at every level: the decision alone (ServedFileTest), a whole GET request over a
// connection, whose status follows from the refusal (ConnectionHandlerTest), and the seeds of
// the fuzz targets (fuzz/WriteSeeds.cpp). No test framework here: the fuzz build has none.
#pragma once

#include "http/ServedFile.h"
#include "platform/FileNames.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace request_paths {

// Beside the root, and so never to be served by any path; its bytes are told apart from any
// answer's.
inline constexpr std::string_view Secret = "SECRET-OUTSIDE-THE-ROOT";

struct Case {
    std::string Path; // as sent after "GET /", up to the space before the version
    Refusal Why;      // None: served, with Body
    std::string Body;
};

// The status a GET request for the path gets, HTTP/1.1 and the log open: every refusal is 404.
inline int StatusOf(Refusal why) {
    return why == Refusal::None ? 200 : 404;
}

// A name as a file system holds it, given as UTF-8: on Windows it is made through the wide file
// calls, whatever the system's code page.
inline std::filesystem::path Utf8Name(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline void WriteFileAt(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::ssize(bytes));
}

// The name of exactly the room a FilePath leaves after the root and its separator; the table
// asks for it with its first 100 letters escaped, so the root must leave more than that.
inline std::string LongName(const std::string& root) {
    if (root.size() + 2 + 100 >= FilePathSize)
        throw std::runtime_error("the root " + root + " leaves no room for the long name");
    return std::string(FilePathSize - 1 - root.size() - 1, 'n');
}

// Makes top/root with the files the table asks for (and the log, qorserver.log, whose reasons
// hold only while it is the open log), and the secret beside it; returns the root's path.
inline std::string MakeRoot(const std::filesystem::path& top) {
    const std::filesystem::path root = top / "root";
    std::filesystem::create_directories(root / "sub");
    std::filesystem::create_directories(root / "%2e%2e");
    const auto put = [&](const std::filesystem::path& name, std::string_view bytes) {
        WriteFileAt(root / name, bytes);
    };
    WriteFileAt(top / "secret.htm", Secret);
    WriteFileAt(top / "index.htm", Secret);
    put("index.htm", "<p>index</p>");
    put("a", "file a");
    put("a.htm", "page a");
    put("a b.htm", "a space b");
    put("a%20b.htm", "percent");
    put("my page.htm", "my page");
    put("page.htm", "page");
    put("x.htm", "x");
    put("style.css", "p { color: red }");
    put("a%zz.htm", "not an escape");
    put("100%.htm", "a percent at the end");
    put(std::filesystem::path("sub") / "index.htm", "sub index");
    put(std::filesystem::path("sub") / "page.htm", "sub page");
    put(std::filesystem::path("%2e%2e") / "x", "a folder named %2e%2e");
    put(Utf8Name("фото.htm"), "photo");
    put(Utf8Name("日.htm"), "day");
    if (!platform::WideFileNames) // the same name's windows-1251 bytes: another name to Linux
        put("\xF4\xEE\xF2\xEE.htm", "photo in windows-1251");
    put("qorserver.log", "earlier run");
    std::filesystem::create_hard_link(root / "qorserver.log", root / "link.log");
    const std::string rootText = root.string();
    put(LongName(rootText), "long");
    put(LongName(rootText) + "n", "one too many");
    return rootText;
}

// The table, for the root MakeRoot made (the longest names depend on its length).
inline std::vector<Case> Cases(const std::string& root) {
    const Refusal device =
        platform::DeviceNamesReserved ? Refusal::ReservedName : Refusal::CannotOpen;
    // A backslash separates on Windows; elsewhere it is a letter of a name no file has.
    const auto backslashed = [](const char* body) {
        return platform::PathSeparator == '\\' ? Case{"", Refusal::None, body}
                                               : Case{"", Refusal::CannotOpen, ""};
    };
    const auto with = [](std::string path, Case what) {
        what.Path = std::move(path);
        return what;
    };
    const std::string cyrillicRaw = platform::WideFileNames ? "photo" : "photo in windows-1251";
    // The long name asked for with its first 100 letters escaped: longer than the room as sent,
    // within it once decoded.
    std::string longRequest;
    for (int i = 0; i < 100; ++i)
        longRequest += "%6E";
    longRequest += LongName(root).substr(100);

    return {
        {"", Refusal::None, "<p>index</p>"},
        {"a.htm", Refusal::None, "page a"},
        {"a", Refusal::None, "file a"},
        {"index.htm", Refusal::None, "<p>index</p>"},
        {"sub/./page.htm", Refusal::None, "sub page"},
        {"missing.htm", Refusal::CannotOpen, ""},
        {"COM10", Refusal::CannotOpen, ""},       // no device, and no such file
        {"console.htm", Refusal::CannotOpen, ""}, // likewise
        // The way out of the root, however it is spelled.
        {"..", Refusal::Outside, ""},
        {"../secret.htm", Refusal::Outside, ""},
        {"sub/../a.htm", Refusal::Outside, ""},
        {"%2e%2e/secret.htm", Refusal::Outside, ""},
        {"%2E%2E/secret.htm", Refusal::Outside, ""},
        {"..%2fsecret.htm", Refusal::Outside, ""},
        {".%2e/secret.htm", Refusal::Outside, ""},
        {"%5c..%5csecret.htm", Refusal::Outside, ""},
        {"%2e%2e%5csecret.htm", Refusal::Outside, ""},
        {"..\\secret.htm", Refusal::Outside, ""},
        {"\\..\\secret.htm", Refusal::Outside, ""},
        {"sub\\..\\..\\secret.htm", Refusal::Outside, ""},
        {"sub%5c..%5c..%5csecret.htm", Refusal::Outside, ""},
        {"sub%2f%2E%2e%5csecret.htm", Refusal::Outside, ""},
        // Escapes, decoded once and before every check.
        {"%61.htm", Refusal::None, "page a"},
        {"my%20page.htm", Refusal::None, "my page"},
        {"a%20b.htm", Refusal::None, "a space b"},
        {"a%2520b.htm", Refusal::None, "percent"},
        {"sub%2Findex.htm", Refusal::None, "sub index"},
        {"%252e%252e/x", Refusal::None, "a folder named %2e%2e"}, // decoded once only
        {"a%zz.htm", Refusal::None, "not an escape"},
        {"100%.htm", Refusal::None, "a percent at the end"},
        {"100%25.htm", Refusal::None, "a percent at the end"},
        {"missing%2ehtm", Refusal::CannotOpen, ""},
        {"a.htm%00", Refusal::NulByte, ""}, // not the file a.htm
        {"a%00.htm", Refusal::NulByte, ""},
        {"a%00", Refusal::NulByte, ""},
        // Names as browsers send them, in UTF-8, whatever the system's code page has; other
        // bytes in the system's code page (a Russian one on Windows, where the tests run).
        {"%D1%84%D0%BE%D1%82%D0%BE.htm", Refusal::None, "photo"},
        {"%d1%84%d0%be%d1%82%d0%be.htm", Refusal::None, "photo"},
        {"\xD1\x84\xD0\xBE\xD1\x82\xD0\xBE.htm", Refusal::None, "photo"},
        {"%E6%97%A5.htm", Refusal::None, "day"}, // no place in windows-1251, a name all the same
        {"\xF4\xEE\xF2\xEE.htm", Refusal::None, cyrillicRaw},
        {"%F4%EE%F2%EE.htm", Refusal::None, cyrillicRaw},
        // The log being written, by any of its names.
        {"qorserver.log", Refusal::IsLog, ""},
        {"./qorserver.log", Refusal::IsLog, ""},
        {"%71orserver.log", Refusal::IsLog, ""},
        {"link.log", Refusal::IsLog, ""}, // another name of the same file
        // Devices, drives and data streams where names reach them (Windows).
        {"CON", device, ""},
        {"%43ON", device, ""},
        {"con.htm", device, ""},
        {"NUL.txt", device, ""},
        {"aux", device, ""},
        {"Prn.log", device, ""},
        {"COM1", device, ""},
        {"com9.x", device, ""},
        {"LPT1", device, ""},
        {"lpt9.log", device, ""},
        {"CONIN$", device, ""},
        {"conout$.txt", device, ""},
        {"nul%20.htm", device, ""}, // "nul .htm": the blank before the dot is dropped
        {"sub/nul/page.htm", device, ""},
        {"sub/CON/x", device, ""},
        {"a.htm:stream", device, ""},
        {"index.htm::$DATA", device, ""},
        {"index.htm%3a%3a$DATA", device, ""},
        {"C:/windows/win.ini", device, ""},
        {"c:\\windows\\win.ini", device, ""},
        with("\\index.htm", backslashed("<p>index</p>")), // under the root all the same
        with("sub\\page.htm", backslashed("sub page")),
        with("sub%5cpage.htm", backslashed("sub page")),
        // FilePath holds 259 characters: a path of that length is served; a longer one is refused
        // without opening anything, even where the cut path would name a file.
        {LongName(root), Refusal::None, "long"},
        {longRequest, Refusal::None, "long"},
        {LongName(root) + "n", Refusal::TooLong, ""},
        {LongName(root) + "xyz", Refusal::TooLong, ""},
        {longRequest + "%6E", Refusal::TooLong, ""}, // one byte more once decoded
    };
}

} // namespace request_paths
