// The socket layer as the server uses it: the platform's Windows Sockets stand-in, and the few
// fixed values the server passes to it.
#pragma once

#include "platform/Winsock.h"

inline constexpr platform::WORD SocketLayerVersion = 0x0202; // version 2.2
// As many pending connections as the system queues: a browser opens several connections at
// once, and a connection request that finds the queue full is dropped (Linux; the client
// retries a second later) or refused (Windows).
inline constexpr int ListenBacklog = platform::ListenBacklogMaximum;
inline constexpr int ReceiveBufferSize = 512;                               // bytes per receive
inline constexpr int AddressRecordSize = sizeof(platform::SocketAddressIn); // 16 bytes, IPv4
