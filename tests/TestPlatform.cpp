// The tests' platform helpers that are the same on every platform: clients over the few socket
// calls each platform gives (TestPlatform_<platform>.cpp), and listeners and connections of the
// server's own socket layer.
#include "TestPlatform.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace testing_support {

bool InTheCodePageAskedFor() {
    const char* expected = std::getenv("QOR_EXPECT_CODE_PAGE");
    return expected == nullptr || SystemCodePage() == std::strtoul(expected, nullptr, 10);
}

Client::Client(int port, int receiveBuffer, std::uint32_t from)
    : Native(native::Connect(port, receiveBuffer, from)) {}

Client::~Client() {
    Close();
}

void Client::Close() {
    if (Native != -1)
        native::Close(Native);
    Native = -1;
}

void Client::Send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const long n = native::Send(Native, bytes.data() + sent, bytes.size() - sent);
        if (n <= 0)
            return;
        sent += static_cast<std::size_t>(n);
    }
}

std::string Client::ReceiveSome(std::chrono::milliseconds deadline) {
    if (!native::WaitReadable(Native, std::chrono::steady_clock::now() + deadline))
        return {};
    char buffer[65536];
    const long n = native::Receive(Native, buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

std::string Client::ReadAll(std::chrono::milliseconds deadline) {
    return ReadToEnd(deadline).Bytes;
}

bool Client::WaitReadable(std::chrono::milliseconds deadline) {
    return native::WaitReadable(Native, std::chrono::steady_clock::now() + deadline);
}

Client::Stream Client::ReadToEnd(std::chrono::milliseconds deadline) {
    Stream stream;
    const auto end = std::chrono::steady_clock::now() + deadline;
    char buffer[65536];
    while (native::WaitReadable(Native, end)) {
        const long n = native::Receive(Native, buffer, sizeof buffer);
        if (n <= 0) {
            // A reset that came after the end of the stream shows only as the socket's error.
            stream.Ended = n == 0 && native::PendingError(Native) == 0;
            break;
        }
        stream.Bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return stream;
}

void Client::EndSending() {
    native::ShutdownSending(Native);
}

bool Client::WaitClosed(std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    char buffer[4096];
    while (native::WaitReadable(Native, end))
        if (native::Receive(Native, buffer, sizeof buffer) <= 0)
            return true;
    return false;
}

platform::SOCKET ListenOnLoopback(int port) {
    const platform::SOCKET s =
        platform::socket(platform::AddressFamily::Inet, platform::SocketType::Stream, 0);
    platform::SocketAddressIn address{};
    address.Address = platform::inet_addr("127.0.0.1");
    address.Port = platform::htons(static_cast<std::uint16_t>(port));
    EXPECT_EQ(platform::bind(s, &address, sizeof address), 0);
    EXPECT_EQ(platform::listen(s, 1), 0);
    return s;
}

LayerConnection::LayerConnection(int peerReceiveBuffer)
    : Listener(ListenOnLoopback(Port)), Peer(Port, peerReceiveBuffer) {
    Accepted = platform::accept(Listener, nullptr, nullptr);
}

LayerConnection::~LayerConnection() {
    platform::closesocket(Accepted); // nothing where it was handed over or closed
    platform::closesocket(Listener);
}

} // namespace testing_support
