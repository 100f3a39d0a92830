// Name text (UTF-8, FileNames.h) as the UTF-16 strings of Windows' W functions and back, and the
// reading of a code page's bytes into name text; defined in FileNames_win32.cpp.
#pragma once

#include "platform/FileNames.h"

#include <string>
#include <string_view>

namespace platform {

// Name text as the UTF-16 of the wide file calls, into out (room units, NUL included); false
// when it is no UTF-8 or does not fit. Allocates nothing.
bool WideFromNameText(std::string_view text, wchar_t* out, std::size_t room);
// The same for the window's fields, which show any text: bytes that are no UTF-8 show as the
// replacement character.
std::wstring WideFromNameText(std::string_view text);
// UTF-16 from Windows (a field's text, the current directory) as name text. A lone surrogate,
// which UTF-8 cannot hold, becomes '?', which no file name holds: such a name then fails
// plainly instead of naming another file.
std::string NameTextFromWide(std::wstring_view wide);
// A name's bytes read in the given code page, as name text: NameTextFromRequest (FileNames.h)
// with the system's code page (CP_ACP). Bytes the code page has no character for make the name
// not representable; they are written as they came. Allocates nothing.
SystemName NameTextFromCodePage(unsigned codePage, std::string_view bytes, char* out,
                                std::size_t room);

} // namespace platform
