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

// A socket of the layer (Winsock.h): the system's own, a descriptor, or on Windows the address
// of the record that holds the system's socket and what its blocked calls wait on.
using SOCKET = std::intptr_t;
inline constexpr SOCKET InvalidSocket = -1; // no socket; what socket() and accept() give on failure

} // namespace platform
