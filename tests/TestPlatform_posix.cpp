// The tests' platform helpers on POSIX.
#include "TestPlatform.h"

#include "platform/Observers.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <iconv.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace testing_support {

namespace {

int Fd(std::intptr_t native) {
    return static_cast<int>(native);
}

sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

} // namespace

namespace native {

std::intptr_t Connect(int port, int receiveBuffer, std::uint32_t from) {
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0)
        ::setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (from != 0) {
        sockaddr_in own{};
        own.sin_family = AF_INET;
        own.sin_addr.s_addr = htonl(from);
        if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&own), sizeof own) != 0) {
            ::close(descriptor);
            return -1;
        }
    }
    const sockaddr_in address = Loopback(port);
    if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

bool WaitReadable(std::intptr_t socket, std::chrono::steady_clock::time_point end) {
    if (socket == -1)
        return false; // a client that never connected: the poll would wait out its deadline
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() < 0)
            return false;
        pollfd wait{Fd(socket), POLLIN, 0};
        if (::poll(&wait, 1, static_cast<int>(std::min<long long>(left.count(), 50))) > 0)
            return true;
    }
}

long Receive(std::intptr_t socket, char* buffer, std::size_t size) {
    return ::recv(Fd(socket), buffer, size, 0);
}

long Send(std::intptr_t socket, const char* bytes, std::size_t size) {
    return ::send(Fd(socket), bytes, size, MSG_NOSIGNAL);
}

void ShutdownSending(std::intptr_t socket) {
    ::shutdown(Fd(socket), SHUT_WR);
}

int PendingError(std::intptr_t socket) {
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(Fd(socket), SOL_SOCKET, SO_ERROR, &error, &length) == 0 ? error : errno;
}

void Close(std::intptr_t socket) {
    ::close(Fd(socket));
}

} // namespace native

RawListener::RawListener(int port) {
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = Loopback(port);
    if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(descriptor, 1) != 0) {
        ::close(descriptor);
        return;
    }
    Native = descriptor;
}

RawListener::~RawListener() {
    if (Native != -1)
        ::close(Fd(Native));
}

int FreePort() {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    return ntohs(address.sin_port);
}

// A SOCK_SEQPACKET pair keeps the boundary of every send and every receive.
RecordingSocket::RecordingSocket() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        throw std::runtime_error("socketpair failed");
    // Room for a whole answer before anybody reads it.
    const int big = 4 * 1024 * 1024;
    ::setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    Socket = platform::AdoptNativeSocket(pair[0]);
    ServerEnd = pair[0];
    Peer = pair[1];
}

RecordingSocket::~RecordingSocket() {
    platform::closesocket(Socket); // nothing where the server or Sends closed it
    ClosePeer();
}

void RecordingSocket::PeerSend(const std::string& record) {
    ::send(Fd(Peer), record.data(), record.size(), MSG_NOSIGNAL);
}

void RecordingSocket::PeerEnd() {
    ::shutdown(Fd(Peer), SHUT_WR);
}

std::string RecordingSocket::PeerReceive() {
    char buffer[65536];
    const ssize_t n = ::recv(Fd(Peer), buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

void RecordingSocket::ClosePeer() {
    if (Peer != -1)
        ::close(Fd(Peer));
    Peer = -1;
}

std::vector<std::string> RecordingSocket::Sends() {
    platform::closesocket(std::exchange(Socket, platform::InvalidSocket));
    std::vector<std::string> sends;
    for (std::string record; !(record = PeerReceive()).empty();)
        sends.push_back(record);
    return sends;
}

long RecordingSocket::UnreadByServer() {
    int waiting = 0;
    return ::ioctl(Fd(ServerEnd), FIONREAD, &waiting) == 0 ? waiting : -1;
}

PipeWithReader::PipeWithReader(const TempDir& dir) : Name(dir / "pipe") {
    if (::mkfifo(Name.c_str(), 0600) != 0)
        throw std::runtime_error("mkfifo failed");
    Reader = ::open(Name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

PipeWithReader::~PipeWithReader() {
    if (Reader != -1)
        ::close(Fd(Reader));
}

std::string PipeWithReader::Received() {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(Fd(Reader), buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

std::optional<std::string> SystemWindows1251ToUtf8(unsigned char byte) {
    iconv_t converter = iconv_open("UTF-8", "CP1251");
    if (converter == reinterpret_cast<iconv_t>(-1))
        throw std::runtime_error("iconv knows no CP1251");
    char in[1] = {static_cast<char>(byte)};
    char out[8] = {};
    char* inPtr = in;
    char* outPtr = out;
    std::size_t inLeft = 1, outLeft = sizeof out;
    const bool defined =
        iconv(converter, &inPtr, &inLeft, &outPtr, &outLeft) != static_cast<std::size_t>(-1);
    iconv_close(converter);
    if (!defined)
        return std::nullopt;
    return std::string(out, sizeof out - outLeft);
}

unsigned SystemCodePage() {
    return 65001; // UTF-8
}

std::int64_t CurrentThreadTag() {
    return static_cast<std::int64_t>(::syscall(SYS_gettid));
}

// The kernel shows the system call a thread is blocked in as the first number of its
// /proc/self/task/TID/syscall ("running" while it runs).
bool BlockedInSocketCall(std::int64_t threadTag) {
    std::ifstream file("/proc/self/task/" + std::to_string(threadTag) + "/syscall");
    long number = -1;
    if (!(file >> number))
        return false;
    // A send waits for room in a poll.
    return number == SYS_accept4 || number == SYS_accept || number == SYS_recvfrom ||
           number == SYS_sendto || number == SYS_poll || number == SYS_ppoll;
}

bool MakeSparseFile(const std::string& path, std::int64_t size,
                    const std::vector<std::pair<std::int64_t, std::string>>& marks) {
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0)
        return false;
    bool made = ::ftruncate(file, static_cast<off_t>(size)) == 0;
    for (const auto& [offset, bytes] : marks)
        made = made && ::pwrite(file, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
                           static_cast<ssize_t>(bytes.size());
    return ::close(file) == 0 && made;
}

std::optional<AddressSpace> ScarceAddressSpace() {
    return std::nullopt; // a 64-bit process
}

} // namespace testing_support
