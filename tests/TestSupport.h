// Helpers shared by the tests: temporary folders, files, waiting on a condition with a
// deadline, a fixed clock, and loopback clients.
#pragma once

#include "platform/SystemTime.h"
#include "platform/Winsock.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return Root; }
    std::string operator/(const std::string& name) const { return Root + "/" + name; }

  private:
    std::string Root;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);

// Polls until the condition holds or the deadline passes; returns whether it holds.
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds deadline = std::chrono::seconds(10));

// Makes the platform clock return this instant until the object goes away.
class FixedClock {
  public:
    explicit FixedClock(const win::SYSTEMTIME& time);
    ~FixedClock();
};

// Sunday, 7 May 2006, 09:05:03 UTC, whose date text is "Sun, 7 May 2006 9:5:3 GMT".
win::SYSTEMTIME SampleTime();
inline const std::string SampleDate = "Sun, 7 May 2006 9:5:3 GMT";

// A windows-1251 text as bytes, from UTF-8 written in the test.
std::string W(const std::string& utf8);

// A plain loopback TCP client on a raw descriptor (not through the server's socket layer).
class Client {
  public:
    explicit Client(int port);
    ~Client();
    bool Connected() const { return Descriptor >= 0; }
    void Send(const std::string& bytes);
    // Everything until the server closes the connection (or the deadline passes).
    std::string ReadAll(std::chrono::milliseconds deadline = std::chrono::seconds(10));
    // True once the server has closed the connection (a read returns 0 or an error).
    bool WaitClosed(std::chrono::milliseconds deadline = std::chrono::seconds(10));
    void Close();
    int Descriptor = -1;
};

// A socket of the server's layer joined to a peer descriptor by a SOCK_SEQPACKET pair, which
// keeps the boundary of every send and every receive: each send of the server is one record
// for the peer, and each record the peer sends is one receive for the server.
class RecordingSocket {
  public:
    RecordingSocket();
    ~RecordingSocket();
    RecordingSocket(const RecordingSocket&) = delete;
    RecordingSocket& operator=(const RecordingSocket&) = delete;
    // Every send made so far, in order; the server's side is closed first.
    std::vector<std::string> Sends();
    void ClosePeer();
    win::SOCKET Socket;
    int Peer;
};

// A free loopback port, found by binding port 0 and letting it go.
int FreePort();

} // namespace testing_support
