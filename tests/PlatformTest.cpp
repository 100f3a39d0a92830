// The platform stand-ins' promises that the server relies on beyond plain system calls.
#include "TestSupport.h"
#include "platform/Files.h"
#include "platform/Threads.h"
#include "platform/Winsock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace testing_support;

namespace {

win::SOCKET ListenOnLoopback() {
    const win::SOCKET s = win::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = win::inet_addr("127.0.0.1");
    address.sin_port = 0;
    EXPECT_EQ(win::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(win::listen(s, 1), 0);
    return s;
}

struct BlockedCall {
    std::atomic<bool> Returned{false};
    std::atomic<long> Result{0};
};

TEST(Winsock, ClosingWakesABlockedAcceptAtOnce) {
    const win::SOCKET listener = ListenOnLoopback();
    BlockedCall call;
    std::thread waiter([&] {
        call.Result = static_cast<long>(win::accept(listener, nullptr, nullptr));
        call.Returned = true;
    });
    std::this_thread::yield();
    EXPECT_FALSE(call.Returned.load());
    EXPECT_EQ(win::closesocket(listener), 0);
    EXPECT_TRUE(WaitFor([&] { return call.Returned.load(); }));
    waiter.join();
    EXPECT_EQ(static_cast<win::SOCKET>(call.Result.load()), win::INVALID_SOCKET);
}

TEST(Winsock, ClosingWakesABlockedReceiveAndAStaleHandleNeverReachesANewSocket) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    const win::SOCKET s = win::AdoptSocketDescriptor(pair[0]);
    BlockedCall call;
    std::thread waiter([&] {
        char buffer[16];
        call.Result = win::recv(s, buffer, sizeof buffer, 0);
        call.Returned = true;
    });
    EXPECT_EQ(win::closesocket(s), 0);
    EXPECT_TRUE(WaitFor([&] { return call.Returned.load(); }));
    waiter.join();
    EXPECT_LE(call.Result.load(), 0);

    // The descriptor number goes back to the kernel and may be handed out again: the old
    // handle must not reach the new socket, and closing it twice fails harmlessly.
    int other[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, other), 0);
    const win::SOCKET fresh = win::AdoptSocketDescriptor(other[0]);
    EXPECT_EQ(win::send(s, "x", 1, 0), win::SOCKET_ERROR);
    EXPECT_EQ(win::WSAGetLastError(), win::WSAENOTSOCK);
    EXPECT_EQ(win::closesocket(s), win::SOCKET_ERROR);
    EXPECT_EQ(win::send(fresh, "ok", 2, 0), 2);
    char got[4] = {};
    EXPECT_EQ(::recv(other[1], got, sizeof got, 0), 2);
    win::closesocket(fresh);
    ::close(pair[1]);
    ::close(other[1]);
}

TEST(Winsock, SendingToAPeerThatHasGoneFailsWithoutEndingTheProcess) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const win::SOCKET s = win::AdoptSocketDescriptor(pair[0]);
    ::close(pair[1]);
    EXPECT_EQ(win::send(s, "hello", 5, 0), win::SOCKET_ERROR); // no SIGPIPE
    win::closesocket(s);
}

TEST(Winsock, AddressTextThatCannotBeParsedGivesAllOnes) {
    EXPECT_EQ(win::inet_addr("localhost"), 0xFFFFFFFFu);
    EXPECT_EQ(win::inet_addr(""), 0xFFFFFFFFu);
    EXPECT_EQ(win::inet_addr("127.0.0.1"), win::htons(0x7F00) | (1u << 24));
}

TEST(Winsock, AListenerOnAPortJustClosedBindsAgainAtOnceButNeverTwice) {
    const int port = FreePort();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = win::inet_addr("127.0.0.1");
    address.sin_port = win::htons(static_cast<std::uint16_t>(port));
    const auto* name = reinterpret_cast<sockaddr*>(&address);

    const win::SOCKET first = win::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(win::bind(first, name, sizeof address), 0);
    ASSERT_EQ(win::listen(first, 1), 0);
    {
        Client client(port); // leaves a connection behind in TIME_WAIT
        const win::SOCKET accepted = win::accept(first, nullptr, nullptr);
        win::closesocket(accepted);
    }
    const win::SOCKET rival = win::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(win::bind(rival, name, sizeof address), win::SOCKET_ERROR);
    EXPECT_EQ(win::WSAGetLastError(), win::WSAEADDRINUSE);
    win::closesocket(rival);
    win::closesocket(first);

    const win::SOCKET second = win::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(win::bind(second, name, sizeof address), 0);
    win::closesocket(second);
}

win::DWORD Increment(void* counter) {
    static_cast<std::atomic<int>*>(counter)->fetch_add(1);
    return 0;
}

TEST(Threads, AThreadRunsAtOnceAndCanBeWaitedForAndReleased) {
    std::atomic<int> counter{0};
    const win::HANDLE thread = win::CreateThread(nullptr, 0, Increment, &counter, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(win::WaitForSingleObject(thread, win::INFINITE), win::WAIT_OBJECT_0);
    EXPECT_EQ(counter.load(), 1);
    EXPECT_TRUE(win::CloseHandle(thread));
}

TEST(Files, OnlyRegularFilesOpenForReadingAndTheSizeComesFromThatOpening) {
    TempDir dir;
    WriteFile(dir / "page.htm", std::string(20000, 'x') + "end");
    ::mkfifo((dir / "fifo").c_str(), 0600);
    win::ReadStream stream;
    EXPECT_FALSE(win::OpenReadStream(stream, dir.Path().c_str()));     // a folder
    EXPECT_FALSE(win::OpenReadStream(stream, (dir / "fifo").c_str())); // does not hang
    EXPECT_FALSE(win::OpenReadStream(stream, (dir / "missing").c_str()));
    ASSERT_TRUE(win::OpenReadStream(stream, (dir / "page.htm").c_str()));
    EXPECT_EQ(win::ReadStreamSize(stream), 20003);
    std::string body;
    char piece[1000];
    for (int n; (n = win::ReadStreamBlock(stream, piece, sizeof piece)) > 0;)
        body.append(piece, static_cast<std::size_t>(n));
    EXPECT_EQ(body.size(), 20003u);
    EXPECT_EQ(body.substr(body.size() - 3), "end");
    win::CloseReadStream(stream);
}

} // namespace
