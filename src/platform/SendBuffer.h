// A connection's send buffer: what the sends of the thread serving it have collected before the
// system gets it, from CollectSends to the socket's close. It belongs to the connection, and only
// the thread that serves the connection fills it, hands it over and frees it.
//
// Locking rule: none of its own. Everything but WaitingSince and the pace is touched by the
// connection's thread alone (which buffer a thread collects in is the thread's own, thread-local);
// those two are also read by others (StalledFor, Pace), and are atomic for that.
#pragma once

#include "platform/Files.h"
#include "platform/WinTypes.h"

#include <atomic>
#include <cstdint>

namespace platform {

// How fast a connection's answer has moved lately, for whoever must choose the slowest: the
// bytes its hand-overs moved while they had to wait for room, over the last 5 to 10 seconds,
// from the end of the first wait on (until then the system fills its own buffer, whatever the
// client takes). A hand-over that never waits is on its way at the system's speed and is not
// measured. Written
// by the connection's thread as its bytes move, read by others: each field is atomic, and a
// reader may see a window roll half done, which shifts a rate for a moment and no more.
class Pace {
  public:
    // For the connection's thread: `bytes` moved at `now` (SteadyMilliseconds).
    void Moved(std::int64_t now, std::int64_t bytes);
    // For any thread: bytes a second lately; -1 while measured for less than a second.
    std::int64_t BytesPerSecond(std::int64_t now) const;
    // For the connection's thread, as a new connection begins: nothing measured.
    void Reset();

  private:
    static constexpr std::int64_t Window = 5000;
    std::atomic<std::int64_t> Began{0};    // when the first measured bytes moved; 0: none yet
    std::atomic<std::int64_t> WindowAt{0}; // when the current window began
    std::atomic<std::int64_t> Earlier{0};  // bytes moved in the window before it
    std::atomic<std::int64_t> Current{0};  // bytes moved in it so far
};

// Sends are collected and handed to the system in large writes: when the buffer is full, and
// before the connection's own receive, shutdown or close, so every byte leaves in the order it
// was sent, a small answer in one write. A send as large as a whole buffer goes to the system at
// once, after what was collected before it.
//
// A hand-over to the system that has to wait for room waits in slices of at most a second, so
// that it sees every byte that moves: it fails once nothing has moved for the connection's time
// limit, and meanwhile shows since when nothing has (StalledFor), for whoever must choose a
// connection that holds its place without use. Once a hand-over has failed, the connection takes
// no more: every later send, and the flush before its receive or shutdown, fails at once (a peer
// that took nothing for so long would make each of them wait as long again).
class SendBuffer {
  public:
    SendBuffer() = default;
    SendBuffer(const SendBuffer&) = delete;
    SendBuffer& operator=(const SendBuffer&) = delete;
    ~SendBuffer();

    // For any thread: how long a hand-over has been waiting with nothing moved, in
    // milliseconds; 0 while none waits (the sends move, or there are none).
    DWORD StalledFor() const;
    // For any thread: how fast the answer has moved lately (Pace).
    const platform::Pace& Pace() const { return Moving; }

    // The socket layer's part, on the connection's thread.
    // Begins collecting for a new socket: empty, nothing failed, and a hand-over that moves
    // nothing for timeLimit milliseconds fails (0: it waits for ever).
    void Begin(SOCKET socket, DWORD timeLimit);
    SOCKET Socket() const { return For; }
    // Collects the bytes, handing what was collected before to the system first when they do
    // not fit. The length sent, or -1 when the hand-over failed.
    int Send(const char* bytes, int length);
    // Hands what is collected to the system; false when that failed, and the bytes are dropped
    // then: the connection is gone, interrupted, or took nothing for the time limit.
    bool Flush();
    // Sends the rest of the file open on the stream after what is collected: what fits in the
    // buffer's room is read into it and stays collected (a small answer leaves in one write);
    // the rest goes from the file to the connection with no copy in the program where the
    // system offers that, else in large reads into the buffer. The bytes handed over or
    // collected, fewer than the rest when the file ended first; -1 when the hand-over failed.
    std::int64_t SendFile(ReadStream& file);
    // Drops what is collected and frees the memory: the socket is being closed.
    void Free();

    // The buffer the calling thread collects its sends on s in, or none.
    static SendBuffer* CollectingFor(SOCKET s);
    // From now on the calling thread collects in this buffer, for the socket it was started
    // for; none: it collects no more.
    static void CollectHere(SendBuffer* buffer);

  private:
    // Makes the buffer hold capacity bytes, keeping what is collected.
    void Grow(int capacity);

    SOCKET For = InvalidSocket; // the socket collected for
    char* Bytes = nullptr;      // none until the first send collects
    int Capacity = 0;           // what Bytes holds: 0 without it
    int Count = 0;              // bytes collected, not yet handed to the system
    DWORD TimeLimit = 0;        // see Begin
    bool Failed = false;        // a hand-over has failed
    // While a hand-over waits: when a byte last moved (steady clock, milliseconds); 0 otherwise.
    std::atomic<std::int64_t> WaitingSince{0};
    platform::Pace Moving; // of the hand-overs that waited
};

// Hands every byte to the system, or fails: once nothing has moved for timeLimit milliseconds
// (0: never), or the socket fails. While it waits, *waitingSince (where given) holds when a
// byte last moved. For the sends that are not collected, and for the buffer's own hand-overs.
// Where pace is given, the bytes that move while the hand-over waits are measured there.
bool HandOver(SOCKET socket, const char* bytes, int length, DWORD timeLimit,
              std::atomic<std::int64_t>* waitingSince, Pace* pace = nullptr);
// The same for the rest of a file open on a stream that nothing has been read into yet, from
// the file to the socket by the system (where native::SendsFilesToSockets): the bytes handed
// over, fewer when the file ended first; -1 failed.
std::int64_t HandOverFile(SOCKET socket, ReadStream& file, DWORD timeLimit,
                          std::atomic<std::int64_t>* waitingSince, Pace* pace = nullptr);

// From now until it closes the socket, the calling thread's sends on it are collected in the
// buffer, which belongs to the connection, and a hand-over of them that moves nothing for
// timeLimit milliseconds fails (0: never). The socket's close ends the collecting and frees the
// buffer's memory (closesocket, Winsock.h).
void CollectSends(SOCKET s, SendBuffer& buffer, DWORD timeLimit);

} // namespace platform
