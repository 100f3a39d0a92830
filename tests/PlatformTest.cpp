// The platform layer's promises that the server relies on beyond plain system calls.
#include "TestPlatform.h"
#include "platform/Faults.h"
#include "platform/Files.h"
#include "platform/Native.h"
#include "platform/Threads.h"
#include "platform/Winsock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

using namespace testing_support;

namespace {

// A call that blocks until it is woken, and, should the close not wake it, a nudge that ends
// the wait another way, so that the test fails instead of hanging.
struct BlockingCall {
    const char* Name;
    win::SOCKET Socket;
    std::function<long()> Call;  // returns what the layer returned
    std::function<void()> Nudge; // repeated until the call has returned
};

void ExpectCloseWakes(const BlockingCall& c) {
    SCOPED_TRACE(c.Name);
    std::atomic<std::int64_t> tag{0};
    std::atomic<bool> returned{false};
    std::atomic<long> result{0};
    std::thread waiter([&] {
        tag = CurrentThreadTag();
        result = c.Call();
        returned = true;
    });
    // The waiter is inside the layer's call, and the system shows it blocked in the socket
    // call itself: a close now can only end the wait by waking it.
    EXPECT_TRUE(WaitFor([&] {
        return tag.load() != 0 && win::CallsInFlight(c.Socket) == 1 &&
               BlockedInSocketCall(tag.load());
    })) << "the waiter never blocked";
    EXPECT_EQ(win::closesocket(c.Socket), 0);
    const bool woken = JoinWithin(waiter, returned, c.Nudge, std::chrono::seconds(5));
    EXPECT_TRUE(woken) << "closing the socket did not wake the waiter";
    if (woken) {
        EXPECT_LE(result.load(), 0) << "the woken call must fail";
    }
}

TEST(Winsock, ClosingASocketWakesTheAcceptReceiveOrSendBlockedOnIt) {
    {
        const int port = FreePort();
        const win::SOCKET listener = ListenOnLoopback(port);
        std::unique_ptr<Client> rescuer;
        ExpectCloseWakes({"accept", listener,
                          [&] {
                              const win::SOCKET got = win::accept(listener, nullptr, nullptr);
                              if (got != win::InvalidSocket)
                                  win::closesocket(got);
                              return got == win::InvalidSocket ? -1L : 1L;
                          },
                          [&] {
                              if (!rescuer)
                                  rescuer = std::make_unique<Client>(port);
                          }});
    }
    {
        LayerConnection connection;
        bool sent = false;
        ExpectCloseWakes({"recv", connection.Accepted,
                          [&] {
                              char buffer[16];
                              return static_cast<long>(
                                  win::recv(connection.Accepted, buffer, 16, 0));
                          },
                          [&] {
                              if (!std::exchange(sent, true))
                                  connection.Peer.Send("x");
                          }});
    }
    {
        // The client reads nothing and takes little unread: one send of more than the
        // connection can ever hold waits until it is woken.
        LayerConnection connection(4096);
        const std::string block(16 * 1024 * 1024, 's');
        ExpectCloseWakes({"send", connection.Accepted,
                          [&] {
                              return static_cast<long>(win::send(connection.Accepted, block.data(),
                                                                 static_cast<int>(block.size()),
                                                                 0));
                          },
                          [&] { connection.Peer.ReceiveSome(std::chrono::milliseconds(10)); }});
    }
}

// A listener of the platform's own sockets on the loopback port; none when it cannot be made.
win::native::Socket NativeListener(int port, int backlog) {
    namespace native = win::native;
    const native::Socket listener = native::OpenStreamSocket();
    if (listener != native::NoSocket &&
        !(native::Bind(listener, win::inet_addr("127.0.0.1"),
                       win::htons(static_cast<std::uint16_t>(port))) &&
          native::Listen(listener, backlog))) {
        native::Close(listener);
        return native::NoSocket;
    }
    return listener;
}

// The next connection a native listener takes; none when the accept fails.
win::native::Socket NativeAccept(win::native::Socket listener) {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    int error = 0;
    return win::native::Accept(listener, address, port, error);
}

// A call that must fail at once; should it wait instead, the nudge (repeated) gives it what it
// waits for, so that the test fails with the call's name instead of hanging.
void ExpectFailsAtOnce(const char* name, const std::function<bool()>& callFails,
                       const std::function<void()>& nudge) {
    std::atomic<bool> returned{false};
    bool failed = false;
    std::thread caller([&] {
        failed = callFails();
        returned = true;
    });
    const bool ended = JoinWithin(caller, returned, nudge, std::chrono::seconds(5));
    EXPECT_TRUE(ended) << name << " waited although its socket was interrupted before it";
    EXPECT_TRUE(ended && failed) << name << " did not fail";
}

// The system's sockets under the layer: once a socket has been interrupted, every call on it
// fails at once, however soon after the interrupt it starts.
TEST(NativeSockets, AnInterruptedSocketRefusesEveryLaterCallAtOnce) {
    namespace native = win::native;
    struct Case {
        const char* name;
        bool connected; // the call is made on an accepted connection, else on the listener
        std::function<bool(native::Socket)> callFails;
    };
    const Case cases[] = {
        {"accept", false,
         [](native::Socket s) {
             const native::Socket got = NativeAccept(s);
             if (got != native::NoSocket)
                 native::Close(got);
             return got == native::NoSocket;
         }},
        {"receive", true,
         [](native::Socket s) {
             char buffer[16];
             return native::Receive(s, buffer, sizeof buffer) <= 0;
         }},
        {"send", true,
         [](native::Socket s) { return native::Send(s, "data", 4, native::NoTimeLimit) < 0; }},
    };
    for (const Case& c : cases) {
        const int port = FreePort();
        const native::Socket listener = NativeListener(port, 1);
        ASSERT_NE(listener, native::NoSocket);
        std::unique_ptr<Client> peer;
        native::Socket target = listener;
        if (c.connected) {
            peer = std::make_unique<Client>(port);
            target = NativeAccept(listener);
            ASSERT_NE(target, native::NoSocket) << c.name;
        }
        native::Interrupt(target);
        ExpectFailsAtOnce(
            c.name, [&] { return c.callFails(target); },
            [&] {
                if (!peer)
                    peer = std::make_unique<Client>(port); // an accept to take
                else
                    peer->Send("x"); // bytes to receive
            });
        if (target != listener)
            native::Close(target);
        native::Close(listener);
    }
}

// A socket made after one that was interrupted and closed (on Windows it takes that one's
// record and events) owes nothing to it: its receive neither fails at once nor runs out the
// old socket's time, but waits for its own peer's bytes.
TEST(NativeSockets, ASocketMadeAfterAnInterruptedOneWaitsForItsOwnPeer) {
    namespace native = win::native;
    const int port = FreePort();
    const native::Socket listener = NativeListener(port, 2);
    ASSERT_NE(listener, native::NoSocket);
    Client first(port);
    const native::Socket old = NativeAccept(listener);
    ASSERT_NE(old, native::NoSocket);
    ASSERT_TRUE(native::SetReceiveTimeout(old, 1));
    native::Interrupt(old);
    native::Close(old);

    Client second(port);
    const native::Socket next = NativeAccept(listener);
    ASSERT_NE(next, native::NoSocket);
    std::atomic<std::int64_t> tag{0};
    std::atomic<bool> returned{false};
    std::string got;
    std::thread receiver([&] {
        tag = CurrentThreadTag();
        char buffer[16];
        const int n = native::Receive(next, buffer, sizeof buffer);
        got = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "failed";
        returned = true;
    });
    EXPECT_TRUE(WaitFor(
        [&] { return returned.load() || (tag.load() != 0 && BlockedInSocketCall(tag.load())); }));
    EXPECT_FALSE(returned.load()) << "the receive did not wait for its peer";
    second.Send("hello");
    EXPECT_TRUE(JoinWithin(
        receiver, returned, [&] { native::Interrupt(next); }, std::chrono::seconds(5)))
        << "the receive did not wake for its peer's bytes";
    EXPECT_EQ(got, "hello");
    native::Close(next);
    native::Close(listener);
}

// The moment between a call's taking hold of its socket and its reaching the system: a close
// there must still make the call fail at once, or an accept would wait for ever on a listener
// that the stop has closed.
TEST(Winsock, ACloseJustBeforeACallReachesTheSystemStillMakesItFailAtOnce) {
    static std::atomic<win::SOCKET> CloseOnCall{win::InvalidSocket};
    win::SetFaultHook([](win::Fault f) {
        if (f == win::Fault::SocketCall) {
            const win::SOCKET s = CloseOnCall.exchange(win::InvalidSocket);
            if (s != win::InvalidSocket)
                win::closesocket(s);
        }
        return false;
    });
    {
        const int port = FreePort();
        const win::SOCKET listener = ListenOnLoopback(port);
        std::unique_ptr<Client> rescuer;
        CloseOnCall = listener;
        ExpectFailsAtOnce(
            "accept",
            [&] {
                const win::SOCKET got = win::accept(listener, nullptr, nullptr);
                if (got != win::InvalidSocket)
                    win::closesocket(got);
                return got == win::InvalidSocket;
            },
            [&] {
                if (!rescuer)
                    rescuer = std::make_unique<Client>(port);
            });
    }
    {
        LayerConnection connection;
        CloseOnCall = connection.Accepted;
        char buffer[16];
        ExpectFailsAtOnce(
            "recv",
            [&] { return win::recv(connection.Accepted, buffer, 16, 0) == win::SocketError; },
            [&] { connection.Peer.Send("x"); });
    }
    {
        // A block larger than a connection collects goes to the system within the call.
        LayerConnection connection;
        CloseOnCall = connection.Accepted;
        const std::string block(1024 * 1024, 's');
        ExpectFailsAtOnce(
            "send",
            [&] {
                return win::send(connection.Accepted, block.data(), static_cast<int>(block.size()),
                                 0) == win::SocketError;
            },
            [] {});
    }
    win::SetFaultHook(nullptr);
}

// A receive with a time limit, as the drain before a close makes: bytes that come within the
// time wake it at once, and with none it fails once the time has passed. Either way no report of
// readiness was lost: had the bytes' report gone astray, the receive would have found them only
// at its end, which the layer counts.
TEST(Winsock, AReceiveWithATimeLimitTakesBytesThatComeInTimeAndFailsWithoutThem) {
    const long lostBefore = win::native::LostReadinessCount();
    for (const bool peerSends : {true, false}) {
        SCOPED_TRACE(peerSends ? "the peer sends" : "the peer sends nothing");
        LayerConnection connection;
        ASSERT_EQ(win::SetReceiveTimeout(connection.Accepted, peerSends ? 5000 : 200), 0);
        std::atomic<std::int64_t> tag{0};
        std::atomic<bool> returned{false};
        std::atomic<int> got{0};
        std::thread receiver([&] {
            tag = CurrentThreadTag();
            char buffer[16];
            got = win::recv(connection.Accepted, buffer, sizeof buffer, 0);
            returned = true;
        });
        if (peerSends) {
            EXPECT_TRUE(WaitFor([&] {
                return returned.load() || (tag.load() != 0 && BlockedInSocketCall(tag.load()));
            }));
            connection.Peer.Send("bytes");
        }
        // A receive that overstays is ended by closing its socket, and fails the test.
        EXPECT_TRUE(JoinWithin(
            receiver, returned, [&] { win::closesocket(connection.Accepted); },
            std::chrono::seconds(20)));
        EXPECT_EQ(got.load(), peerSends ? 5 : win::SocketError);
    }
    EXPECT_EQ(win::native::LostReadinessCount(), lostBefore);
}

// A send's time limit is on progress: a send to a peer that takes nothing fails once no byte has
// moved for the limit, and shows meanwhile how long nothing has; a peer that lets it wait again
// and again, each time for less than the limit, gets every byte, however long the whole takes.
// A block larger than a buffer goes to the system at once, as a large file's body does.
TEST(Winsock, ASendFailsOnceNothingHasMovedForItsTimeLimitNotWhileThePeerReads) {
    constexpr win::DWORD Limit = 1500;      // well above the peer's reads, also under a sanitizer
    const std::string block(16 << 20, 'b'); // far more than the connection holds
    for (const bool peerReads : {false, true}) {
        SCOPED_TRACE(peerReads ? "the peer reads after each wait" : "the peer reads nothing");
        LayerConnection connection(4096);
        ASSERT_EQ(win::SetSendTimeout(connection.Accepted, Limit), 0);
        EXPECT_EQ(win::SendStalledFor(connection.Accepted), 0u);
        std::atomic<bool> returned{false};
        std::atomic<int> result{0};
        std::thread sender([&] {
            result =
                win::send(connection.Accepted, block.data(), static_cast<int>(block.size()), 0);
            returned = true;
        });
        const auto waits = [&] { return win::SendStalledFor(connection.Accepted) > 0; };
        std::size_t received = 0;
        // Reads up to `until` bytes in all; false once the stream has ended.
        const auto readTo = [&](std::size_t until) {
            while (received < until) {
                const std::size_t got = connection.Peer.ReceiveSome().size();
                if (got == 0)
                    return false;
                received += got;
            }
            return true;
        };
        bool whole = true;
        for (int wait = 0; wait < (peerReads ? 5 : 1) && whole; ++wait) {
            EXPECT_TRUE(WaitFor(waits)) << "a send waiting for room never showed it";
            whole = !peerReads || readTo(received + 64 * 1024);
        }
        if (peerReads) {
            EXPECT_TRUE(whole && readTo(block.size()))
                << "the send was cut after " << received << " bytes";
        }
        EXPECT_TRUE(JoinWithin(
            sender, returned, [&] { win::closesocket(connection.Accepted); },
            std::chrono::seconds(20)));
        EXPECT_EQ(result.load(), peerReads ? static_cast<int>(block.size()) : win::SocketError);
        EXPECT_EQ(win::SendStalledFor(connection.Accepted), 0u);
    }
}

TEST(Winsock, ASocketTellsHowManyReceivedBytesWaitToBeRead) {
    LayerConnection connection;
    unsigned long unread = 1;
    ASSERT_EQ(win::ioctlsocket(connection.Accepted, win::IoctlCommand::BytesReadable, &unread), 0);
    EXPECT_EQ(unread, 0u);
    connection.Peer.Send("hello");
    EXPECT_TRUE(WaitFor([&] {
        return win::ioctlsocket(connection.Accepted, win::IoctlCommand::BytesReadable, &unread) ==
                   0 &&
               unread == 5;
    }));
    win::closesocket(connection.Accepted);
    EXPECT_EQ(win::ioctlsocket(connection.Accepted, win::IoctlCommand::BytesReadable, &unread),
              win::SocketError);
}

// A connection's sends are collected, and leave in the order they were sent: before the
// connection's own receive (a peer waiting for an answer gets it), around a block too large to
// collect, and at the shutdown.
TEST(Winsock, CollectedSendsLeaveInOrderBeforeTheConnectionsOwnReceiveAndShutdown) {
    LayerConnection connection;
    ASSERT_EQ(win::send(connection.Accepted, "ask", 3, 0), 3);
    std::atomic<bool> answered{false};
    int got = 0;
    std::thread receiver([&] {
        char buffer[16];
        got = win::recv(connection.Accepted, buffer, sizeof buffer, 0);
        answered = true;
    });
    EXPECT_EQ(connection.Peer.ReceiveSome(std::chrono::seconds(5)), "ask")
        << "the question waited in the buffer while its sender waited for the answer";
    connection.Peer.Send("reply");
    EXPECT_TRUE(JoinWithin(receiver, answered, [&] { connection.Peer.Send("x"); }));
    EXPECT_EQ(got, 5);

    const std::string block(200 * 1024, 'b');
    EXPECT_EQ(win::send(connection.Accepted, "a", 1, 0), 1);
    EXPECT_EQ(win::send(connection.Accepted, block.data(), static_cast<int>(block.size()), 0),
              static_cast<int>(block.size()));
    for (int i = 0; i < 1000; ++i) // more small sends than one buffer holds
        EXPECT_EQ(win::send(connection.Accepted, "0123456789", 10, 0), 10);
    EXPECT_EQ(win::send(connection.Accepted, "z", 1, 0), 1);
    EXPECT_EQ(win::shutdown(connection.Accepted, win::ShutdownHow::Send), 0);
    std::string tens;
    for (int i = 0; i < 1000; ++i)
        tens += "0123456789";
    EXPECT_EQ(connection.Peer.ReadAll(), "a" + block + tens + "z");
}

// A send as long as an int can say, after bytes have been collected: the room left is
// compared without adding the two lengths, which would overflow and let the block be copied
// into the buffer. The socket is connected to nothing, so the block goes nowhere (and nothing
// reads past the one byte given).
TEST(Winsock, ASendOfTheLargestLengthAfterCollectedBytesIsNotCollected) {
    const win::SOCKET s = win::socket(win::AddressFamily::Inet, win::SocketType::Stream, 0);
    ASSERT_NE(s, win::InvalidSocket);
    const char byte = 'x';
    EXPECT_EQ(win::send(s, &byte, 1, 0), 1); // collected
    EXPECT_EQ(win::send(s, &byte, std::numeric_limits<int>::max(), 0), win::SocketError);
    EXPECT_EQ(win::closesocket(s), 0);
}

TEST(Winsock, AClosedHandleNeverReachesTheSocketThatTakesItsPlace) {
    RecordingSocket first;
    const win::SOCKET stale = first.Socket;
    EXPECT_EQ(win::closesocket(stale), 0);
    // The system may hand the same number to the next socket: the old handle must not reach
    // it, and closing it again fails harmlessly.
    RecordingSocket second;
    EXPECT_EQ(win::send(stale, "x", 1, 0), win::SocketError);
    EXPECT_EQ(win::closesocket(stale), win::SocketError);
    EXPECT_EQ(win::send(second.Socket, "ok", 2, 0), 2);
    EXPECT_EQ(second.PeerReceive(), "ok");
    EXPECT_EQ(win::closesocket(0), win::SocketError); // 0 is never a socket
}

// A handle carries its entry's generation, so a stale one fails; sockets made and closed one
// after another must spread over the table's entries, or the one entry they all take would
// wrap its generation soonest and bring a stale handle back to life. A handle's low 16 bits
// name its entry (Winsock.cpp).
TEST(Winsock, SocketsMadeOneAfterAnotherTakeEveryFreeEntryBeforeOneAgain) {
    constexpr int Sockets = 500; // fewer than the entries that are free while the tests run
    std::vector<win::SOCKET> entries;
    for (int i = 0; i < Sockets; ++i) {
        const win::SOCKET s = win::socket(win::AddressFamily::Inet, win::SocketType::Stream, 0);
        ASSERT_NE(s, win::InvalidSocket);
        entries.push_back(s & 0xFFFF);
        EXPECT_EQ(win::closesocket(s), 0);
    }
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(std::unique(entries.begin(), entries.end()) - entries.begin(), Sockets)
        << "a closed socket's entry was taken again while others were free";
}

TEST(Winsock, SendingToAPeerThatHasGoneFailsWithoutEndingTheProcess) {
    const int port = FreePort();
    const win::SOCKET listener = ListenOnLoopback(port);
    Client client(port);
    const win::SOCKET accepted = win::accept(listener, nullptr, nullptr);
    ASSERT_NE(accepted, win::InvalidSocket);
    client.Close();
    // The first sends may still be taken; once the peer's reset has come back they fail.
    const std::string block(4096, 'x');
    EXPECT_TRUE(WaitFor([&] {
        return win::send(accepted, block.data(), static_cast<int>(block.size()), 0) ==
               win::SocketError;
    }));
    win::closesocket(accepted);
    win::closesocket(listener);
}

// Windows 7 before its Service Pack 1 refuses the flag that keeps a new socket from programs
// started later: the socket is made without it, and serves as any other.
TEST(Winsock, WhereTheSystemRefusesTheNoInheritFlagSocketsAreStillMadeAndServe) {
    win::SetFaultHook([](win::Fault f) { return f == win::Fault::NoInheritFlag; });
    {
        LayerConnection connection;
        ASSERT_NE(connection.Accepted, win::InvalidSocket);
        EXPECT_EQ(win::send(connection.Accepted, "made", 4, 0), 4);
        EXPECT_EQ(win::shutdown(connection.Accepted, win::ShutdownHow::Send), 0);
        EXPECT_EQ(connection.Peer.ReadAll(), "made");
    }
    win::SetFaultHook(nullptr);
}

TEST(Winsock, AddressTextThatCannotBeParsedGivesAllOnesWhichNoBindTakes) {
    EXPECT_EQ(win::inet_addr("localhost"), 0xFFFFFFFFu);
    EXPECT_EQ(win::inet_addr(""), 0xFFFFFFFFu);
    EXPECT_EQ(win::inet_addr("127.0.0.1"), win::htons(0x7F00) | (1u << 24));
    const win::SOCKET s = win::socket(win::AddressFamily::Inet, win::SocketType::Stream, 0);
    win::SocketAddressIn address{};
    address.Address = win::inet_addr("no such host");
    address.Port = win::htons(static_cast<std::uint16_t>(FreePort()));
    EXPECT_EQ(win::bind(s, &address, sizeof address), win::SocketError);
    win::closesocket(s);
}

TEST(Winsock, AListenerOnAPortJustClosedBindsAgainAtOnceButNeverTwice) {
    const int port = FreePort();
    win::SocketAddressIn address{};
    address.Address = win::inet_addr("127.0.0.1");
    address.Port = win::htons(static_cast<std::uint16_t>(port));

    const win::SOCKET first = ListenOnLoopback(port);
    {
        Client client(port); // leaves a connection behind in TIME_WAIT
        const win::SOCKET accepted = win::accept(first, nullptr, nullptr);
        win::closesocket(accepted);
    }
    const win::SOCKET rival = win::socket(win::AddressFamily::Inet, win::SocketType::Stream, 0);
    EXPECT_EQ(win::bind(rival, &address, sizeof address), win::SocketError);
    win::closesocket(rival);
    win::closesocket(first);

    const win::SOCKET second = win::socket(win::AddressFamily::Inet, win::SocketType::Stream, 0);
    EXPECT_EQ(win::bind(second, &address, sizeof address), 0);
    win::closesocket(second);
}

TEST(Threads, AThreadRunsAtOnceAndIsWaitedForWithinABound) {
    std::atomic<bool> release{false};
    std::atomic<int> runs{0};
    struct Shared {
        std::atomic<bool>* Release;
        std::atomic<int>* Runs;
    } shared{&release, &runs};
    const win::HANDLE thread = win::CreateThread(
        nullptr, 0,
        [](void* parameter) -> win::DWORD {
            auto* s = static_cast<Shared*>(parameter);
            s->Runs->fetch_add(1);
            WaitFor([s] { return s->Release->load(); });
            return 0;
        },
        &shared, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(WaitFor([&] { return runs.load() == 1; }));
    EXPECT_EQ(win::RunningThreadCount(), 1);
    EXPECT_EQ(win::WaitForSingleObject(thread, 1), win::WaitResult::TimedOut);
    release = true;
    EXPECT_EQ(win::WaitForSingleObject(thread, 10000), win::WaitResult::Ended);
    EXPECT_EQ(win::RunningThreadCount(), 0);
    EXPECT_TRUE(win::CloseHandle(thread));
}

TEST(Files, OnlyRegularFilesOpenAndTheSizeAndIdentityComeFromThatOpening) {
    TempDir dir;
    WriteFile(dir / "page.htm", std::string(20000, 'x') + "end");
    WriteFile(dir / "other.htm", "other");
    std::filesystem::create_directory(dir / "sub");
    PipeWithReader pipe(dir);
    win::ReadStream stream;
    EXPECT_FALSE(win::OpenReadStream(stream, dir.Path().c_str()));  // a folder
    EXPECT_FALSE(win::OpenReadStream(stream, pipe.Path().c_str())); // does not hang
    EXPECT_FALSE(win::OpenReadStream(stream, (dir / "missing").c_str()));

    win::ReadStream other;
    ASSERT_TRUE(win::OpenReadStream(other, (dir / "other.htm").c_str()));
    const std::string roundabout = dir / "sub/../page.htm";
    ASSERT_TRUE(win::OpenReadStream(stream, roundabout.c_str()));
    win::ReadStream same;
    ASSERT_TRUE(win::OpenReadStream(same, (dir / "page.htm").c_str()));
    EXPECT_TRUE(win::SameFile(stream.Identity, same.Identity)); // however it was spelled
    EXPECT_FALSE(win::SameFile(stream.Identity, other.Identity));
    EXPECT_FALSE(win::SameFile(win::FileIdentity{}, win::FileIdentity{}));
    win::CloseReadStream(same);
    win::CloseReadStream(other);

    EXPECT_EQ(win::ReadStreamSize(stream), 20003);
    std::string body;
    char piece[1000];
    for (int n; (n = win::ReadStreamBlock(stream, piece, sizeof piece)) > 0;)
        body.append(piece, static_cast<std::size_t>(n));
    EXPECT_EQ(body.size(), 20003u);
    EXPECT_EQ(body.substr(body.size() - 3), "end");
    win::CloseReadStream(stream);
}

TEST(Files, TheLogOpensOnlyARegularFileAndNeverWaits) {
    TempDir dir;
    PipeWithReader pipe(dir);
    win::TextAppendStream log;
    EXPECT_FALSE(win::OpenTextAppend(log, pipe.Path().c_str())); // somebody else's pipe
    EXPECT_FALSE(win::OpenTextAppend(log, dir.Path().c_str()));  // a folder
    EXPECT_FALSE(win::OpenTextAppend(log, (dir / "missing/x.log").c_str()));
    EXPECT_EQ(pipe.Received(), "");

    ASSERT_TRUE(win::OpenTextAppend(log, (dir / "new.log").c_str()));
    win::ReadStream same;
    ASSERT_TRUE(win::OpenReadStream(same, (dir / "new.log").c_str()));
    EXPECT_TRUE(win::SameFile(log.Identity, same.Identity));
    win::CloseReadStream(same);
    win::CloseTextAppend(log);
}

} // namespace

// A second handle reaches the same thread after the first is released, and keeps its record
// after the thread has ended: a thread made then gets a record of its own.
TEST(Threads, ADuplicateHandleOutlivesTheOriginalAndTheThread) {
    static std::atomic<bool> release{false};
    release = false;
    const auto waitForRelease = [](void*) -> win::DWORD {
        WaitFor([] { return release.load(); });
        return 0;
    };
    const win::HANDLE thread = win::CreateThread(nullptr, 0, waitForRelease, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    const win::HANDLE other = win::DuplicateHandle(thread);
    EXPECT_TRUE(win::CloseHandle(thread));
    EXPECT_EQ(win::WaitForSingleObject(other, 1), win::WaitResult::TimedOut);
    release = true;
    EXPECT_EQ(win::WaitForSingleObject(other, 10000), win::WaitResult::Ended);
    const win::HANDLE next = win::CreateThread(nullptr, 0, waitForRelease, nullptr, 0, nullptr);
    ASSERT_NE(next, nullptr);
    EXPECT_NE(next, other) << "the ended thread's record was given to another while held";
    EXPECT_EQ(win::WaitForSingleObject(next, 10000), win::WaitResult::Ended);
    EXPECT_EQ(win::WaitForSingleObject(other, 1), win::WaitResult::Ended);
    EXPECT_TRUE(win::CloseHandle(other));
    EXPECT_TRUE(win::CloseHandle(next));
    EXPECT_EQ(win::DuplicateHandle(nullptr), nullptr);
}

// Connections that come one after another, each while the accept waits: every one of them wakes
// it. The wait sleeps until the system says a connection is there, with no look of its own now
// and then, so a report of a connection lost on the way (Wine once lost one for good after an
// accept that took a connection in the moment it was reported) leaves a client waiting here.
TEST(NativeSockets, EveryConnectionOfAQuickSeriesWakesTheWaitingAccept) {
    namespace native = win::native;
    constexpr int Connections = 1500;
    const int port = FreePort();
    const native::Socket listener = NativeListener(port, 64);
    ASSERT_NE(listener, native::NoSocket);
    std::atomic<int> accepted{0};
    std::atomic<bool> stopping{false};
    std::atomic<bool> ended{false};
    std::vector<native::Socket> taken; // the acceptor's until it has ended
    std::thread acceptor([&] {
        for (;;) {
            const native::Socket s = NativeAccept(listener);
            if (s == native::NoSocket && stopping.load())
                break;
            if (s != native::NoSocket) {
                taken.push_back(s);
                ++accepted;
            }
        }
        ended = true;
    });
    int waiting = -1; // the first connection that was never taken
    for (int i = 0; i < Connections && waiting < 0; ++i) {
        Client client(port);
        if (!WaitFor([&] { return accepted.load() > i; }))
            waiting = i;
    }
    EXPECT_EQ(waiting, -1) << "the accept slept while connection " << waiting << " waited";
    stopping = true;
    native::Interrupt(listener);
    ASSERT_TRUE(JoinWithin(
        acceptor, ended, [] {}, std::chrono::seconds(5)));
    for (const native::Socket s : taken)
        native::Close(s);
    native::Close(listener);
}
