// The socket layer as the server uses it: the platform's Windows Sockets stand-in, and the few
// fixed values the server passes to it.
#pragma once

#include "platform/Winsock.h"

inline constexpr win::WORD SocketLayerVersion = 0x0202;                // version 2.2
inline constexpr int ListenBacklog = 1;                                // one pending connection
inline constexpr int ReceiveBufferSize = 512;                          // bytes per receive
inline constexpr int AddressRecordSize = sizeof(win::SocketAddressIn); // 16 bytes, IPv4
