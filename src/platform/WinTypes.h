// The few Windows type names that the platform layer's interface shares, so that calls read as
// they do on Windows. Everything the layer declares lives in namespace platform; these are plain
// type names, never macros, so they stand beside the real Windows headers without clashing.
#pragma once

#include <cstdint>

namespace platform {

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = unsigned int;
using HANDLE = void*;
using HWND = void*;

} // namespace platform
