// Helpers shared by the tests.
#include "TestSupport.h"

#include "platform/Cp1251.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace testing_support {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qortest-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    Root = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(Root, ignored);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool FileExists(const std::string& path) {
    return std::filesystem::exists(path);
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

namespace {
win::SYSTEMTIME FixedTime;
void FixedSource(win::SYSTEMTIME* time) {
    *time = FixedTime;
}
} // namespace

FixedClock::FixedClock(const win::SYSTEMTIME& time) {
    FixedTime = time;
    win::SetSystemTimeSource(FixedSource);
}

FixedClock::~FixedClock() {
    win::SetSystemTimeSource(nullptr);
}

win::SYSTEMTIME SampleTime() {
    return win::SYSTEMTIME{2006, 5, 0, 7, 9, 5, 3, 250};
}

std::string W(const std::string& utf8) {
    return cp1251::FromUtf8(utf8);
}

Client::Client(int port) {
    Descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = ::htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    if (::connect(Descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(Descriptor);
        Descriptor = -1;
    }
}

Client::~Client() {
    Close();
}

void Client::Close() {
    if (Descriptor >= 0)
        ::close(Descriptor);
    Descriptor = -1;
}

void Client::Send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n =
            ::send(Descriptor, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += static_cast<std::size_t>(n);
    }
}

std::string Client::ReadAll(std::chrono::milliseconds deadline) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + deadline;
    char buffer[65536];
    while (std::chrono::steady_clock::now() < end) {
        pollfd wait{Descriptor, POLLIN, 0};
        if (::poll(&wait, 1, 50) <= 0)
            continue;
        const ssize_t n = ::recv(Descriptor, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

bool Client::WaitClosed(std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < end) {
        pollfd wait{Descriptor, POLLIN, 0};
        if (::poll(&wait, 1, 50) <= 0)
            continue;
        const ssize_t n = ::recv(Descriptor, buffer, sizeof buffer, 0);
        if (n <= 0)
            return true;
    }
    return false;
}

RecordingSocket::RecordingSocket() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        throw std::runtime_error("socketpair failed");
    // Room for a whole answer before anybody reads it.
    const int big = 4 * 1024 * 1024;
    ::setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    Socket = win::AdoptSocketDescriptor(pair[0]);
    Peer = pair[1];
}

RecordingSocket::~RecordingSocket() {
    win::closesocket(Socket); // fails harmlessly where the server has closed it already
    ClosePeer();
}

std::vector<std::string> RecordingSocket::Sends() {
    win::closesocket(Socket);
    std::vector<std::string> sends;
    char buffer[65536];
    for (ssize_t n; (n = ::recv(Peer, buffer, sizeof buffer, 0)) > 0;)
        sends.emplace_back(buffer, static_cast<std::size_t>(n));
    return sends;
}

void RecordingSocket::ClosePeer() {
    if (Peer >= 0)
        ::close(Peer);
    Peer = -1;
}

int FreePort() {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    return ::ntohs(address.sin_port);
}

} // namespace testing_support
