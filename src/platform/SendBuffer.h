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
// A hand-over to the system that has to wait for room waits in slices of at most a second, so
// that it sees every byte that moves: it fails once nothing has moved for the connection's time
// limit, and meanwhile shows since when nothing has (StalledFor), for whoever must choose a
// connection that holds its place without use. Once a hand-over has failed, the connection
// takes no more: every later send, and the flush before its receive or shutdown, fails at once
// (a peer that took nothing for so long would make each of them wait as long again).
//
// Locking rule: none of its own. A buffer is touched only by the thread that sends on the
// connection, while it holds a call on the socket (one thread sends on a connection, and it
// alone receives, shuts it down or closes it while bytes are collected), and at last by
// whoever gives the native socket back, once no call can reach it any more. Sender and
// WaitingSince alone are read by others (a close from another thread looks whether it is the
// sender's own; the accept loop asks how long a hand-over has waited), and are atomic for that.
#pragma once

#include "platform/Native.h"

#include <atomic>
#include <cstdint>
#include <thread>

namespace win {

class SendBuffer {
  public:
    // For an entry taken for a new socket: empty, collecting or not, with no time limit.
    void Start(bool collects);
    // A hand-over that moves nothing for this long fails; 0: it waits for ever.
    void SetTimeLimit(DWORD milliseconds);
    // A send of the connection: collects the bytes, handing what was collected before to the
    // system first when they do not fit. The length sent, or -1 when the hand-over failed.
    int Send(native::Socket socket, const char* bytes, int length);
    // Hands what is collected to the system; false when that failed, and the bytes are dropped
    // then: the connection is gone, closed, or took nothing for the time limit.
    bool Flush(native::Socket socket);
    // Whether the calling thread's sends are the ones collected here.
    bool IsSendersOwn() const;
    // How long a hand-over has been waiting with nothing moved, in milliseconds; 0 while none
    // waits (the sends move, or there are none).
    DWORD StalledFor() const;
    // For whoever gives the native socket back: drops what is collected and frees the memory.
    void Free();

  private:
    // Hands bytes to the system, every one of them, or fails.
    bool HandOver(native::Socket socket, const char* bytes, int length);

    bool Collects = false;                 // a connection of the layer's own, not an adopted socket
    char* Bytes = nullptr;                 // none until the first send collects
    int Count = 0;                         // bytes collected, not yet handed to the system
    DWORD TimeLimit = 0;                   // see SetTimeLimit
    bool Failed = false;                   // a hand-over has failed
    std::atomic<std::thread::id> Sender{}; // the thread whose bytes are collected
    // While a hand-over waits: when a byte last moved (steady clock, milliseconds); 0 otherwise.
    std::atomic<std::int64_t> WaitingSince{0};
};

} // namespace win
