// The table of name extensions and the types browsers act on: a stylesheet must be text/css
// and a module script text/javascript or the browser refuses them, a picture opened directly
// is shown only as an image type, and text/plain is shown as the text it is.
#include "http/ContentTypes.h"

#include "platform/Files.h"
#include "text/Ascii.h"

namespace {

struct TypeOfExtension {
    std::string_view Extension; // in lower case
    std::string_view Type;
};

constexpr TypeOfExtension Types[] = {
    {"htm", "text/html"},      {"html", "text/html"},      {"css", "text/css"},
    {"js", "text/javascript"}, {"mjs", "text/javascript"}, {"json", "application/json"},
    {"txt", "text/plain"},     {"xml", "application/xml"}, {"svg", "image/svg+xml"},
    {"png", "image/png"},      {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},      {"bmp", "image/bmp"},       {"ico", "image/x-icon"},
    {"webp", "image/webp"},    {"pdf", "application/pdf"}, {"zip", "application/zip"},
    {"mp3", "audio/mpeg"},     {"mp4", "video/mp4"},       {"webm", "video/webm"},
    {"woff", "font/woff"},     {"woff2", "font/woff2"},    {"wasm", "application/wasm"},
};

constexpr std::string_view DefaultType = "text/html";

constexpr bool EveryTypeFits() {
    for (const TypeOfExtension& entry : Types)
        if (entry.Type.size() > LongestContentType)
            return false;
    return DefaultType.size() <= LongestContentType;
}
static_assert(EveryTypeFits());

} // namespace

std::string_view ContentTypeOf(std::string_view filePath) {
    // The last component: after the last "/" (a separator of the request path on every
    // platform) or the platform's own separator.
    const char separators[] = {'/', platform::PathSeparator, '\0'};
    const std::size_t separator = filePath.find_last_of(separators);
    const std::string_view name =
        separator == std::string_view::npos ? filePath : filePath.substr(separator + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return DefaultType;
    const std::string_view extension = name.substr(dot + 1);
    for (const TypeOfExtension& entry : Types)
        if (ascii::EqualsLowerCase(extension, entry.Extension))
            return entry.Type;
    return DefaultType;
}
