// What the Windows side of the platform layer promises beyond the shared logic, where real
// Windows differs from what a healthy machine under Wine shows: a stop's wake that a firewall
// filters, a system that refuses both ways of keeping a socket from other programs, file numbers
// that are not unique, and reports of the program's own faults where nobody reads the standard
// error.
#include <windows.h>

#include "TestPlatform.h"
#include "platform/Diagnostics.h"
#include "platform/Faults.h"
#include "platform/Files.h"
#include "platform/Winsock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

using namespace testing_support;

namespace {

// The fault a test injects, for a hook that cannot capture.
std::atomic<int> InjectedFaults{0};

int Bit(platform::Fault fault) {
    return 1 << static_cast<int>(fault);
}

struct Faults {
    explicit Faults(int bits) {
        InjectedFaults = bits;
        platform::SetFaultHook(
            [](platform::Fault f) { return (InjectedFaults.load() & Bit(f)) != 0; });
    }
    ~Faults() {
        platform::SetFaultHook(nullptr);
        InjectedFaults = 0;
    }
};

// A stop wakes the accept waiting on the listener by a datagram on the loopback, which a
// firewall that filters the loopback keeps from coming: the accept's wait is bounded, so the stop
// ends it all the same, and the next start finds the port free.
TEST(Winsock, AnAcceptWhoseWakeNeverComesStillEndsAtTheStop) {
    const Faults faults(Bit(platform::Fault::WakeLost));
    const int port = FreePort();
    const platform::SOCKET listener = ListenOnLoopback(port);
    std::atomic<std::int64_t> tag{0};
    std::atomic<bool> returned{false};
    std::atomic<platform::SOCKET> got{0};
    std::thread acceptor([&] {
        tag = CurrentThreadTag();
        got = platform::accept(listener, nullptr, nullptr);
        returned = true;
    });
    EXPECT_TRUE(WaitFor([&] { return tag.load() != 0 && BlockedInSocketCall(tag.load()); }))
        << "the accept never waited";
    platform::InterruptSocket(listener);
    // Should the wait not end by itself, a connection ends it.
    const bool ended = JoinWithin(
        acceptor, returned, [port] { Client nudge(port); }, std::chrono::seconds(5));
    EXPECT_TRUE(ended) << "the accept waited on after its listener was interrupted";
    EXPECT_EQ(got.load(), platform::InvalidSocket);
    platform::closesocket(listener);
    const platform::SOCKET next = ListenOnLoopback(port);
    platform::closesocket(next);
}

// Windows 7 before its Service Pack 1 refuses the flag that keeps a new socket from programs
// started later, and may refuse to mark the socket so once made: the program starts no other
// program, so the socket is made all the same, and serves as any other.
TEST(Winsock, WhereTheSystemRefusesBothWaysToKeepASocketToItselfItIsStillMadeAndServes) {
    const Faults faults(Bit(platform::Fault::NoInheritFlag) | Bit(platform::Fault::NoInheritMark));
    LayerConnection connection;
    ASSERT_NE(connection.Listener, platform::InvalidSocket);
    ASSERT_NE(connection.Accepted, platform::InvalidSocket);
    EXPECT_EQ(platform::send(connection.Accepted, "made", 4, 0), 4);
    EXPECT_EQ(platform::shutdown(connection.Accepted, platform::ShutdownHow::Send), 0);
    EXPECT_EQ(connection.Peer.ReadAll(), "made");
}

// A file is known by the 128-bit number Windows gives from Windows 8 on: the 64-bit number of
// the older call need not be unique (ReFS, the file system of Windows 11's Dev Drive), and two
// files that shared one would be taken for one, every page for the log. Windows 7 knows only the
// older call, which is unique on the file systems it has.
TEST(Files, AFileIsKnownByItsOwnNumberWhereTheOlderOneIsNotUnique) {
    TempDir dir;
    WriteFile(dir / "a.htm", "a");
    WriteFile(dir / "b.htm", "b");
    std::filesystem::create_directory(dir / "sub");
    struct Case {
        const char* system;
        int faults;
    };
    const Case cases[] = {
        {"as it is", 0},
        {"with 64-bit numbers that are not unique", Bit(platform::Fault::FileIndexNotUnique)},
        {"without 128-bit numbers (Windows 7)", Bit(platform::Fault::NoFileIdInfo)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.system);
        const Faults faults(c.faults);
        platform::ReadStream a, sameA, b;
        ASSERT_TRUE(platform::OpenReadStream(a, (dir / "a.htm").c_str()));
        ASSERT_TRUE(platform::OpenReadStream(sameA, (dir / "sub\\..\\A.HTM").c_str()));
        ASSERT_TRUE(platform::OpenReadStream(b, (dir / "b.htm").c_str()));
        platform::TextAppendStream log;
        ASSERT_TRUE(platform::OpenTextAppend(log, (dir / "a.htm").c_str()));
        EXPECT_TRUE(platform::SameFile(a.Identity, sameA.Identity));
        EXPECT_TRUE(platform::SameFile(a.Identity, log.Identity))
            << "the log is not known as itself";
        EXPECT_FALSE(platform::SameFile(a.Identity, b.Identity)) << "two files are taken for one";
        for (platform::ReadStream* stream : {&a, &sameA, &b})
            platform::CloseReadStream(*stream);
        platform::CloseTextAppend(log);
    }
}

// A Windows program with a window has no standard error anybody reads: a report of the
// program's own fault also goes where a debugger, or DebugView, finds it. DebugView listens
// through the system's DBWIN buffer, as this test does.
TEST(Diagnostics, AReportOfTheProgramsOwnFaultReachesADebuggerToo) {
    const HANDLE bufferReady = ::CreateEventW(nullptr, FALSE, TRUE, L"DBWIN_BUFFER_READY");
    const HANDLE dataReady = ::CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_DATA_READY");
    const HANDLE buffer = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                               4096, L"DBWIN_BUFFER");
    ASSERT_TRUE(bufferReady != nullptr && dataReady != nullptr && buffer != nullptr);
    const auto* view = static_cast<const char*>(::MapViewOfFile(buffer, FILE_MAP_READ, 0, 0, 4096));
    ASSERT_NE(view, nullptr);

    platform::ReportProblem("a report for the debugger");
    // Each message passed on is one round of the two events; ours is among those there now.
    bool seen = false;
    while (!seen && ::WaitForSingleObject(dataReady, 0) == WAIT_OBJECT_0) {
        DWORD process = 0;
        std::memcpy(&process, view, sizeof process);
        seen = process == ::GetCurrentProcessId() &&
               std::strcmp(view + sizeof process, "QOR Server: a report for the debugger\n") == 0;
        ::SetEvent(bufferReady);
    }
    // Gone before any failure is reported: the test framework passes its reports on too.
    ::UnmapViewOfFile(view);
    for (const HANDLE handle : {buffer, dataReady, bufferReady})
        ::CloseHandle(handle);
    EXPECT_TRUE(seen);
}

} // namespace
