// What a 32-bit program has less of, held by the running server on every platform: files larger
// than 2 and 4 GiB (beyond a signed and an unsigned 32-bit count) are served whole with their
// true length, and a hundred downloads at once, every place of the table sending from its
// buffer, stay well inside the address space (measured where it is scarce: a 32-bit Windows
// process). The large files are sparse: they take next to no disk and no time to make.
#include "TestPlatform.h"
#include "WindowTestSupport.h"

#include "ServerState.h"
#include "http/ConnectionTable.h"
#include "platform/Observers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

using namespace testing_support;

namespace {

constexpr std::int64_t GiB = std::int64_t{1} << 30;

class LargeFiles : public WindowFixture {};

// A download read as it comes, nothing kept but what is checked: the header, the body's length,
// and every byte that is not zero, with its offset in the body.
struct Download {
    std::string Header;
    std::int64_t BodyLength = 0;
    std::vector<std::pair<std::int64_t, char>> NonZero;
    bool Ended = false;
};

Download ReadDownload(Client& client) {
    static const char zeros[65536] = {};
    Download got;
    std::string head;
    for (;;) {
        const std::string bytes = client.ReceiveSome(std::chrono::seconds(30));
        if (bytes.empty()) {
            got.Ended = client.WaitClosed(std::chrono::milliseconds(0));
            return got;
        }
        if (got.Header.empty()) {
            head += bytes;
            const std::size_t end = head.find("\r\n\r\n");
            if (end == std::string::npos)
                continue;
            got.Header = head.substr(0, end + 4);
            const std::string body = head.substr(end + 4);
            head.clear();
            for (std::size_t i = 0; i < body.size(); ++i)
                if (body[i] != 0)
                    got.NonZero.emplace_back(static_cast<std::int64_t>(i), body[i]);
            got.BodyLength = static_cast<std::int64_t>(body.size());
            continue;
        }
        if (std::memcmp(bytes.data(), zeros, bytes.size()) != 0)
            for (std::size_t i = 0; i < bytes.size(); ++i)
                if (bytes[i] != 0)
                    got.NonZero.emplace_back(got.BodyLength + static_cast<std::int64_t>(i),
                                             bytes[i]);
        got.BodyLength += static_cast<std::int64_t>(bytes.size());
    }
}

// Each file's marks: its first bytes, the bytes on both sides of 2 GiB and of 4 GiB where the
// file reaches past them (where a 32-bit count would wrap), and its last bytes. A body read from
// the wrong place shows them where they do not belong.
TEST_F(LargeFiles, FilesPastTwoAndFourGiBAreServedWholeWithTheirTrueLength) {
    const std::int64_t sizes[] = {2 * GiB + 3 * 4096 + 5, 4 * GiB + 7 * 4096 + 3};
    Start();
    for (const std::int64_t size : sizes) {
        SCOPED_TRACE(size);
        std::vector<std::pair<std::int64_t, std::string>> marks = {{0, "first"}};
        for (const std::int64_t boundary : {2 * GiB, 4 * GiB})
            if (size > boundary + 8)
                marks.emplace_back(boundary - 4, "across" + std::to_string(boundary / GiB));
        marks.emplace_back(size - 4, "last");
        const std::string path = RootPath + "/large.bin";
        ASSERT_TRUE(MakeSparseFile(path, size, marks));

        Client client(Port);
        client.Send("GET /large.bin HTTP/1.1\r\n\r\n");
        const Download got = ReadDownload(client);
        EXPECT_TRUE(got.Header.starts_with("HTTP/1.1 200 OK \r\n")) << got.Header;
        EXPECT_NE(got.Header.find("\r\nContent-Length: " + std::to_string(size) + "\r\n"),
                  std::string::npos)
            << got.Header;
        EXPECT_EQ(got.BodyLength, size);
        EXPECT_TRUE(got.Ended) << "the connection did not end after the body";
        std::vector<std::pair<std::int64_t, char>> expected;
        for (const auto& [offset, bytes] : marks)
            for (std::size_t i = 0; i < bytes.size(); ++i)
                if (offset + static_cast<std::int64_t>(i) < size)
                    expected.emplace_back(offset + static_cast<std::int64_t>(i), bytes[i]);
        EXPECT_EQ(got.NonZero, expected) << "a part of the body came from the wrong place";
        std::remove(path.c_str());
    }
    Stop();
}

// A hundred clients download a large file at once and take nothing until every place of the
// table sends, each from its buffer grown for the file, on its thread's stack. Then each reads
// its file whole. Where the address space is scarce: what the hundred take of it is under a
// quarter of it (the system's own share of the process's space, which under Wine holds Wine's
// own libraries and reserves, is the same before the start), and each connection thread's
// stack has reached no deeper than a quarter of its reservation (Threads_win32.cpp).
TEST_F(LargeFiles, AHundredDownloadsAtOnceStayWellInsideTheAddressSpace) {
    constexpr int Downloads = ConnectionTableSize;
    constexpr std::int64_t Size = 8 * 1024 * 1024;
    constexpr std::int64_t StackReservation = 256 * 1024;
    ASSERT_TRUE(MakeSparseFile(RootPath + "/film.bin", Size, {{0, "film"}}));
    const std::optional<AddressSpace> idle = ScarceAddressSpace();
    Start();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < Downloads; ++i) {
        clients.push_back(std::make_unique<Client>(Port, 64 * 1024));
        clients.back()->Send("GET /film.bin HTTP/1.1\r\n\r\n");
    }
    // Every place sends, and waits for room: the connection holds a little, the rest waits in
    // the buffer of the connection's own.
    ASSERT_TRUE(WaitFor([] {
        return ServerState.ActiveConnectionCount.load() == ConnectionTableSize &&
               platform::SendBuffersInUse() == ConnectionTableSize;
    })) << ServerState.ActiveConnectionCount.load()
        << " places taken, " << platform::SendBuffersInUse() << " buffers";
    const std::optional<AddressSpace> peak = ScarceAddressSpace();
    for (auto& client : clients) {
        const Download got = ReadDownload(*client);
        EXPECT_EQ(got.BodyLength, Size);
        EXPECT_EQ(got.NonZero.size(), 4u);
        EXPECT_TRUE(got.Ended);
    }
    EXPECT_TRUE(ConnectionsEnded());
    Stop();
    if (!peak)
        return;
    // The server's threads: those at the peak that were not there before the start. What the
    // program itself asks of the address space is their stacks' reservations and the buffers;
    // the rest of what the hundred take is the system's own for each thread.
    std::int64_t deepest = 0;
    std::int64_t reserved = 0;
    int serverThreads = 0;
    for (const ThreadStack& stack : peak->Stacks)
        if (std::none_of(idle->Stacks.begin(), idle->Stacks.end(), [&](const ThreadStack& before) {
                return before.Thread == stack.Thread;
            })) {
            ++serverThreads;
            deepest = std::max(deepest, stack.Reached);
            reserved += stack.Reserved;
        }
    const std::int64_t buffers = std::int64_t{ConnectionTableSize} * 256 * 1024;
    const std::int64_t taken = peak->InUse - idle->InUse;
    constexpr double MiB = 1 << 20;
    std::printf("[figure] %d downloads at once: the server's %d threads reserve %.1f MiB of "
                "stack, their buffers %.1f MiB, of a %.0f MiB address space; the process took "
                "%.1f MiB more than before the start (%.2f MiB a download, the system's share "
                "included), %.1f MiB in use at the peak; the deepest stack: %lld KiB of the "
                "%lld KiB a connection thread reserves\n",
                Downloads, serverThreads, static_cast<double>(reserved) / MiB,
                static_cast<double>(buffers) / MiB, static_cast<double>(peak->Total) / MiB,
                static_cast<double>(taken) / MiB, static_cast<double>(taken) / MiB / Downloads,
                static_cast<double>(peak->InUse) / MiB, static_cast<long long>(deepest / 1024),
                static_cast<long long>(StackReservation / 1024));
    EXPECT_GE(serverThreads, Downloads);
    EXPECT_LT(reserved + buffers, peak->Total / 4);
    EXPECT_LT(taken, peak->Total / 4);
    EXPECT_LE(deepest, StackReservation / 4);
}

} // namespace
