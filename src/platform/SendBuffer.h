// A connection's send buffer: what its sends have collected before the system gets it. Part of
// the socket layer's shared logic (Winsock.cpp keeps one in every entry of its table); nothing
// above the platform layer includes this header.
//
// Sends are collected and handed to the system in large writes: when the buffer is full, and
// before the connection's own receive, shutdown or close, so every byte leaves in the order it
// was sent, a small answer in one write. A send as large as a whole buffer goes to the system
// at once, after what was collected before it. A socket that keeps the boundary of every send
// (one adopted from outside: a datagram or sequenced-packet socket) does not collect: its sends
// go out as made.
//
// Locking rule: none of its own. A buffer is touched only by the thread that sends on the
// connection, while it holds a call on the socket (one thread sends on a connection, and it
// alone receives, shuts it down or closes it while bytes are collected), and at last by
// whoever gives the native socket back, once no call can reach it any more. Sender alone is
// read by others (a close from another thread looks whether it is the sender's own), and is
// atomic for that.
#pragma once

#include "platform/Native.h"

#include <atomic>
#include <thread>

namespace win {

class SendBuffer {
  public:
    // For an entry taken for a new socket: empty, collecting or not.
    void Start(bool collects);
    // A send of the connection: collects the bytes, handing what was collected before to the
    // system first when they do not fit. The length sent, or -1 when the system's write failed.
    int Send(native::Socket socket, const char* bytes, int length);
    // Hands what is collected to the system; false when that failed, and the bytes are dropped
    // then: the connection is gone or closed.
    bool Flush(native::Socket socket);
    // Whether the calling thread's sends are the ones collected here.
    bool IsSendersOwn() const;
    // For whoever gives the native socket back: drops what is collected and frees the memory.
    void Free();

  private:
    bool Collects = false;                 // a connection of the layer's own, not an adopted socket
    char* Bytes = nullptr;                 // none until the first send collects
    int Count = 0;                         // bytes collected, not yet handed to the system
    std::atomic<std::thread::id> Sender{}; // the thread whose bytes are collected
};

} // namespace win
