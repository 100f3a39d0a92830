// The type a served file is announced as: one table of name extensions and their types, the
// same for every platform.
#pragma once

#include <cstddef>
#include <string_view>

// No type of the table is longer.
inline constexpr std::size_t LongestContentType = 32;

// The type of the file at filePath, from its name's own extension: the text after the last "."
// of the path's last component, compared without regard to case. Any extension not in the
// table, and a name without one, is "text/html".
std::string_view ContentTypeOf(std::string_view filePath);
