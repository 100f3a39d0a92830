// What the tests need from the platform beyond the layer under test, written once per platform
// (TestPlatform_<platform>.cpp): plain loopback clients and listeners made outside the server,
// connections of the layer to such a client, a socket pair that keeps the boundary of every
// send, a pipe posing as a file, the system's own code page table, a way to see that a thread
// is blocked inside a system call, sparse files, and the address space in use.
#pragma once

#include "TestSupport.h"
#include "platform/Winsock.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// A plain loopback TCP client on the platform's own socket (not through the server's layer).
// A loopback address of its own for a second client machine (127.0.0.2, host order).
inline constexpr std::uint32_t SecondLoopback = 0x7F000002;

class Client {
  public:
    // receiveBuffer, when given, bounds what the connection holds for the client unread; from,
    // when given, is the loopback address the client connects from (host order), as another
    // machine's client has an address of its own.
    explicit Client(int port, int receiveBuffer = 0, std::uint32_t from = 0);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    bool Connected() const { return Native != -1; }
    void Send(const std::string& bytes);
    // The bytes of one receive; empty at the end of the stream or once the deadline passes.
    std::string ReceiveSome(std::chrono::milliseconds deadline = std::chrono::seconds(10));
    // Everything until the server closes the connection (or the deadline passes).
    std::string ReadAll(std::chrono::milliseconds deadline = std::chrono::seconds(10));
    // True once the server has closed the connection (a read returns 0 or an error).
    bool WaitClosed(std::chrono::milliseconds deadline = std::chrono::seconds(10));
    // Whether bytes (or the end of the stream) wait to be read, without reading them.
    bool WaitReadable(std::chrono::milliseconds deadline = std::chrono::seconds(10));
    // Everything until the end of the stream; Ended says that the stream ended as it should,
    // neither reset (also after its end) nor cut short by the deadline.
    struct Stream {
        std::string Bytes;
        bool Ended = false;
    };
    Stream ReadToEnd(std::chrono::milliseconds deadline = std::chrono::seconds(10));
    // The server's receives see the end of the stream after what was sent so far.
    void EndSending();
    void Close();

  private:
    std::intptr_t Native = -1;
};

// A listener on the loopback port made outside the server, as another program would hold it.
class RawListener {
  public:
    explicit RawListener(int port);
    ~RawListener();
    RawListener(const RawListener&) = delete;
    RawListener& operator=(const RawListener&) = delete;
    bool Listening() const { return Native != -1; }

  private:
    std::intptr_t Native = -1;
};

// A free loopback port, found by binding port 0 and letting it go.
int FreePort();

// A listener of the server's socket layer on the loopback port.
platform::SOCKET ListenOnLoopback(int port);

// A connection through the layer, as every connection the server serves: the accepted end is
// the layer's (its sends are collected), the client a plain one.
struct LayerConnection {
    explicit LayerConnection(int peerReceiveBuffer = 0);
    ~LayerConnection();
    LayerConnection(const LayerConnection&) = delete;
    LayerConnection& operator=(const LayerConnection&) = delete;
    // The accepted socket, from now on the caller's to close (a connection's handler closes it).
    platform::SOCKET HandOverAccepted() { return std::exchange(Accepted, platform::InvalidSocket); }
    int Port = FreePort();
    platform::SOCKET Listener;
    Client Peer;
    platform::SOCKET Accepted = platform::InvalidSocket;
};

// A socket of the server's layer joined to a peer that keeps the boundary of every send and
// every receive: each send of the server is one record for the peer, and each record the peer
// sends is one receive for the server.
class RecordingSocket {
  public:
    RecordingSocket();
    ~RecordingSocket();
    RecordingSocket(const RecordingSocket&) = delete;
    RecordingSocket& operator=(const RecordingSocket&) = delete;
    void PeerSend(const std::string& record);
    // The server's receives see the end of the stream after the records sent so far.
    void PeerEnd();
    // The next send of the server; empty at the end of the stream.
    std::string PeerReceive();
    void ClosePeer();
    // Every send made so far, in order; the server's side is closed first.
    std::vector<std::string> Sends();
    // How many bytes the peer has sent that the server has not read yet; -1 once the server's
    // side is closed.
    long UnreadByServer();
    // The server's side, from now on the caller's to close (a connection's handler closes it).
    platform::SOCKET HandOver() { return std::exchange(Socket, platform::InvalidSocket); }
    platform::SOCKET Socket;

  private:
    std::intptr_t ServerEnd = -1; // the platform's own number of Socket
    std::intptr_t Peer = -1;
};

// A name in the folder for something that is not a regular file and that another party holds
// open for reading: a FIFO here, a named pipe on Windows. Writing into it would hand our bytes
// to somebody else, and opening it can block.
class PipeWithReader {
  public:
    explicit PipeWithReader(const TempDir& dir);
    ~PipeWithReader();
    PipeWithReader(const PipeWithReader&) = delete;
    PipeWithReader& operator=(const PipeWithReader&) = delete;
    const std::string& Path() const { return Name; }
    // Whatever has reached the reader so far.
    std::string Received();

  private:
    std::string Name;
    std::intptr_t Reader = -1;
};

// The system's own windows-1251 table: the UTF-8 of a byte, or none where it has no character.
std::optional<std::string> SystemWindows1251ToUtf8(unsigned char byte);

// The number of the system's code page (65001 where its texts are UTF-8).
unsigned SystemCodePage();
// Whether the system's code page is the one QOR_EXPECT_CODE_PAGE names, if it names one: a test
// of something that depends on it fails at once in another, instead of testing the wrong thing.
bool InTheCodePageAskedFor();

// The calling thread, as the system knows it, and whether that thread is blocked inside a
// socket call of the system (accept, receive, send) right now.
std::int64_t CurrentThreadTag();
bool BlockedInSocketCall(std::int64_t threadTag);

// Makes a file of `size` bytes that takes next to no room on disk (a sparse file: the system
// keeps its zeros unwritten), with each mark's bytes written at its offset; false on failure.
bool MakeSparseFile(const std::string& path, std::int64_t size,
                    const std::vector<std::pair<std::int64_t, std::string>>& marks);

// How much of the process's address space is taken (reserved or committed) now, and how much
// the system gives it in all, where that is scarce: a 32-bit Windows process. None elsewhere.
// With it, each thread's stack (by CurrentThreadTag): how much address space it reserves, and
// how deep it has been written so far, from the stack's base down to its deepest word that is
// not zero (a stack's pages begin as zeros, and a thread's calls leave their frames behind).
struct ThreadStack {
    std::int64_t Thread = 0;
    std::int64_t Reserved = 0;
    std::int64_t Reached = 0;
};
struct AddressSpace {
    std::int64_t InUse = 0;
    std::int64_t Total = 0;
    std::vector<ThreadStack> Stacks;
};
std::optional<AddressSpace> ScarceAddressSpace();

// The platform's own socket calls under Client, on a socket given as the platform's number.
namespace native {
// -1 when no connection was made; from: see Client.
std::intptr_t Connect(int port, int receiveBuffer, std::uint32_t from);
bool WaitReadable(std::intptr_t socket, std::chrono::steady_clock::time_point end);
long Receive(std::intptr_t socket, char* buffer, std::size_t size); // 0 at the end, <0 failed
long Send(std::intptr_t socket, const char* bytes, std::size_t size);
void ShutdownSending(std::intptr_t socket);
int PendingError(std::intptr_t socket); // the system's error noted on the socket, 0 for none
void Close(std::intptr_t socket);
} // namespace native

} // namespace testing_support
