// The socket layer's native calls on Windows Sockets 2. Every socket is non-blocking underneath,
// and a call that must wait does so in one wait, for as long as its caller allows and no shorter,
// on what the system reports and on what Interrupt sets; no report of readiness may be lost,
// since nothing looks again without one. One blocking call at a time per socket, and only
// Interrupt from another thread. Here a platform::SOCKET is the address of the socket's record
// (SocketRecord), and ::SOCKET the system's own socket that the record holds.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/Diagnostics.h"
#include "platform/Faults.h"
#include "platform/Native.h"
#include "platform/Observers.h"
#include "platform/Winsock.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

// The system's "no socket", named here at the top level: inside the layer's namespace its macro
// would read the layer's own SOCKET type.
constexpr ::SOCKET NoSystemSocket = INVALID_SOCKET;

namespace platform::native {

namespace {

// What a platform::SOCKET points at. A record outlives its socket: Close puts it back in the pool
// with its two events, and the next socket takes it (TakeRecord).
//
// A receive or send waits on two events: the socket's own, set by the system through
// WSAEventSelect when the socket may be ready, and a cancel event that Interrupt sets. Interrupt
// first sets a flag in memory, which every call reads before it reaches the system: a call that
// starts after an interrupt, however soon, fails at once without asking the system anything; a
// call already waiting is woken. (Cancelling pending I/O would only reach a call that is already
// waiting, and a listening socket cannot be shut down at all.)
struct SocketRecord {
    ::SOCKET Handle = NoSystemSocket;
    WSAEVENT Ready = WSA_INVALID_EVENT; // manual-reset; set by the system, reset before a call
                                        // is made again
    HANDLE Cancel = nullptr;            // manual-reset; set by Interrupt, reset for the next socket
    std::atomic<bool> Interrupted{false}; // set by Interrupt before Cancel
    // A listener's: a datagram socket sent to itself, which Interrupt makes readable. Set by
    // Listen, before any accept; read by Interrupt, which may come during Listen.
    std::atomic<::SOCKET> Wake{NoSystemSocket};
    ::DWORD ReceiveTimeout = INFINITE; // a receive waits this long, then fails
};

SocketRecord* RecordOf(platform::SOCKET s) {
    return reinterpret_cast<SocketRecord*>(s);
}

// Records whose sockets are closed, with their events, for the sockets to come: a connection
// then makes no event and closes none, each a round trip to the system (under Wine, to its
// server). Bounded: the server never holds more sockets than the layer's table, 1024. Guarded by
// PoolLock; a record in the pool belongs to nobody else.
constexpr std::size_t PoolSize = 1024;
std::mutex PoolLock;
SocketRecord* Pool[PoolSize];
std::size_t Pooled = 0;

// Waits that ended by time although the call, made once more right then, succeeded with no
// report of it pending: reports of readiness that were lost. Counted only once a test has asked
// (CountLostReadiness): the count waits for a report that may never come.
std::atomic<bool> CountingLostReports{false};
std::atomic<long> LostReports{0};

void FreeRecord(SocketRecord* record) {
    if (record->Ready != WSA_INVALID_EVENT)
        ::WSACloseEvent(record->Ready);
    if (record->Cancel != nullptr)
        ::CloseHandle(record->Cancel);
    delete record;
}

// A record with both events unset and no interrupt: the pool's latest, or a new one; none when
// the events cannot be made.
SocketRecord* TakeRecord() {
    SocketRecord* record = nullptr;
    {
        std::lock_guard<std::mutex> guard(PoolLock);
        if (Pooled > 0)
            record = Pool[--Pooled];
    }
    if (record != nullptr) {
        // Whatever the socket before reported or was told ends with it.
        ::WSAResetEvent(record->Ready);
        if (record->Interrupted.exchange(false))
            ::ResetEvent(record->Cancel);
        record->ReceiveTimeout = INFINITE;
        return record;
    }
    record = new SocketRecord;
    record->Ready = ::WSACreateEvent();
    record->Cancel = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (record->Ready == WSA_INVALID_EVENT || record->Cancel == nullptr) {
        FreeRecord(record);
        return nullptr;
    }
    return record;
}

void GiveBack(SocketRecord* record) {
    record->Handle = NoSystemSocket;
    const ::SOCKET wake = record->Wake.exchange(NoSystemSocket);
    if (wake != NoSystemSocket)
        ::closesocket(wake);
    {
        std::lock_guard<std::mutex> guard(PoolLock);
        if (Pooled < PoolSize) {
            Pool[Pooled++] = record;
            return;
        }
    }
    FreeRecord(record);
}

// Every readiness a receive or send may wait for.
constexpr long Readiness = FD_READ | FD_WRITE | FD_CLOSE;

// Files a socket of the system in a record; gives it back and fails when no events can be had.
platform::SOCKET Wrap(::SOCKET handle) {
    SocketRecord* record = TakeRecord();
    if (record == nullptr) {
        ::closesocket(handle);
        return InvalidSocket;
    }
    record->Handle = handle;
    // Also makes the socket non-blocking.
    if (::WSAEventSelect(handle, record->Ready, Readiness) != 0) {
        Close(reinterpret_cast<platform::SOCKET>(record));
        return InvalidSocket;
    }
    return reinterpret_cast<platform::SOCKET>(record);
}

bool Interrupted(const SocketRecord& record) {
    return record.Interrupted.load();
}

enum class Wait { Ready, Interrupted, TimedOut };

// The system reports a readiness once, until the call that re-arms it (a receive re-arms FD_READ,
// a send that would block FD_WRITE), so a call waits only right after it failed with
// WSAEWOULDBLOCK, and after a wake it resets the event and the system's record of what happened
// (WSAEnumNetworkEvents) before it makes the call again, never after: a report that arrives
// between the call and the wait, or during the reset, leaves the event set for the next wait, or
// its cause is found by the call itself. A wake with nothing to do costs one more round.

// After a call failed with WSAEWOULDBLOCK, which re-armed the readiness it waits for: waits
// until the socket may be ready (and resets its event and record before the call is made
// again), the socket is interrupted, or the caller's time since start has passed.
Wait WaitReady(SocketRecord& record, ::DWORD milliseconds, ::ULONGLONG start) {
    ::DWORD wait = INFINITE;
    if (milliseconds != INFINITE) {
        const ::ULONGLONG waited = ::GetTickCount64() - start;
        if (waited >= milliseconds)
            return Wait::TimedOut;
        wait = static_cast<::DWORD>(milliseconds - waited);
    }
    const HANDLE events[2] = {record.Cancel, record.Ready};
    const ::DWORD woken = ::WaitForMultipleObjects(2, events, FALSE, wait);
    if (woken == WAIT_TIMEOUT)
        return Wait::TimedOut;
    if (woken != WAIT_OBJECT_0 + 1)
        return Wait::Interrupted; // or the wait failed: nothing can be waited for then
    WSANETWORKEVENTS happened{};
    ::WSAEnumNetworkEvents(record.Handle, record.Ready, &happened);
    return Wait::Ready;
}

// How long a report still owed is waited for once a receive's time has run out with bytes there:
// a report on its way comes within moments, a lost one never.
constexpr ::DWORD ReportOwedMilliseconds = 2000;

// The proof that no report is lost: a receive whose time runs out looks once more, without
// taking anything. Bytes (or the end of the stream) that are there then are the caller's all the
// same; they came in the very moment, and their report, re-armed by the peek, follows at once,
// or their report was lost, and never comes: counted here, where a test has asked (the tests
// check that the count stays 0). An interrupt ends the wait for it.
void CheckReportOwed(const SocketRecord& record) {
    if (!CountingLostReports.load(std::memory_order_relaxed))
        return;
    const HANDLE events[2] = {record.Cancel, record.Ready};
    if (::WaitForMultipleObjects(2, events, FALSE, ReportOwedMilliseconds) == WAIT_TIMEOUT)
        ++LostReports;
}

bool WouldBlock() {
    return ::WSAGetLastError() == WSAEWOULDBLOCK;
}

// An IPv4 socket of the system, not inherited by programs started later. Windows 7 before its
// Service Pack 1 knows no flag for that and refuses it: there the handle is marked once made,
// and where the system refuses that too, it is left as it is: the program starts no other
// program, so an inheritable handle harms nothing, and a start that failed for it would.
::SOCKET MakeSocket(int type, int protocol) {
    ::SOCKET s = FaultInjected(Fault::NoInheritFlag)
                     ? NoSystemSocket
                     : ::WSASocketW(AF_INET, type, protocol, nullptr, 0,
                                    WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == NoSystemSocket) {
        s = ::WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
        if (s != NoSystemSocket && !FaultInjected(Fault::NoInheritMark))
            ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    }
    return s;
}

// A listener's accept waits otherwise, in WSAPoll, beside a datagram socket of the listener's own
// that Interrupt sends a byte to. Wine re-arms FD_ACCEPT only when an accept succeeds, not when
// one would block, and its server may find the listener readable in a round of its waits that
// began before an accept took the connection: it then marks FD_ACCEPT reported after that
// accept, with no connection behind it, the next accept would block, and no later connection is
// ever reported. WSAPoll asks for the listener's state, not for a report. The listener keeps no
// event selection, so the sockets it hands out have none to inherit either (they would report on
// the listener's event until Wrap). The wait is bounded to a second, after which the accept reads
// the interrupt's flag again: an interrupt whose datagram never arrives (a firewall that filters
// the loopback) still ends it.
constexpr INT AcceptWakeMilliseconds = 1000;

// A datagram socket on loopback that sends to itself: readable once a byte is sent on it.
::SOCKET MakeWakeSocket() {
    const ::SOCKET s = MakeSocket(SOCK_DGRAM, IPPROTO_UDP);
    if (s == NoSystemSocket)
        return s;
    sockaddr_in name{};
    name.sin_family = AF_INET;
    name.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    int length = sizeof name;
    if (::bind(s, reinterpret_cast<const sockaddr*>(&name), sizeof name) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&name), &length) != 0 ||
        ::connect(s, reinterpret_cast<const sockaddr*>(&name), sizeof name) != 0) {
        ::closesocket(s);
        return NoSystemSocket;
    }
    return s;
}

} // namespace

platform::SOCKET Adopt(std::intptr_t platformSocket) {
    return Wrap(static_cast<::SOCKET>(platformSocket));
}

bool StartSockets() {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

void CleanupSockets() {
    ::WSACleanup();
}

platform::SOCKET OpenStreamSocket() {
    // No SO_REUSEADDR: a closed listener's port binds again without it. Nor does leaving it
    // unset guard the port: on Windows another program's socket that sets SO_REUSEADDR on
    // itself may bind a port this one listens on. Only SO_EXCLUSIVEADDRUSE would refuse that,
    // and it would also refuse a new start while the last run's connections wait in TIME_WAIT.
    const ::SOCKET s = MakeSocket(SOCK_STREAM, IPPROTO_TCP);
    return s == NoSystemSocket ? InvalidSocket : Wrap(s);
}

std::uint32_t ParseAddress(const char* text) {
    return ::inet_addr(text);
}

bool Bind(platform::SOCKET s, std::uint32_t address, std::uint16_t port) {
    sockaddr_in name{};
    name.sin_family = AF_INET;
    name.sin_port = port;
    name.sin_addr.s_addr = address;
    return ::bind(RecordOf(s)->Handle, reinterpret_cast<const sockaddr*>(&name), sizeof name) == 0;
}

bool Listen(platform::SOCKET s, int backlog) {
    SocketRecord& record = *RecordOf(s);
    if (::listen(record.Handle, backlog) != 0)
        return false;
    // Accepts wait in WSAPoll, not on the event (AcceptWakeMilliseconds); the socket stays
    // non-blocking.
    if (::WSAEventSelect(record.Handle, nullptr, 0) != 0)
        return false;
    if (record.Wake.load() == NoSystemSocket) {
        const ::SOCKET wake = MakeWakeSocket();
        if (wake == NoSystemSocket)
            return false;
        record.Wake.store(wake);
        // An interrupt that came before the wake socket was there has not sent to it.
        if (Interrupted(record))
            ::send(wake, "", 1, 0);
    }
    return true;
}

platform::SOCKET Accept(platform::SOCKET s, std::uint32_t& address, std::uint16_t& port,
                        int& error) {
    SocketRecord& record = *RecordOf(s);
    error = WSAEINTR; // unless the system says otherwise below
    for (;;) {
        if (Interrupted(record))
            return InvalidSocket;
        sockaddr_in peer{};
        int length = sizeof peer;
        const ::SOCKET accepted =
            ::accept(record.Handle, reinterpret_cast<sockaddr*>(&peer), &length);
        if (accepted != NoSystemSocket) {
            address = peer.sin_addr.s_addr;
            port = peer.sin_port;
            const platform::SOCKET wrapped = Wrap(accepted);
            if (wrapped == InvalidSocket)
                error = WSAENOBUFS; // no events could be had for it
            return wrapped;
        }
        if (!WouldBlock()) {
            error = ::WSAGetLastError();
            return InvalidSocket;
        }
        WSAPOLLFD asked[2] = {{record.Handle, POLLRDNORM, 0}, {record.Wake.load(), POLLRDNORM, 0}};
        if (asked[1].fd == NoSystemSocket)
            return InvalidSocket; // not listening: the accept above has failed already
        // Bounded: an interrupt whose datagram never comes is read from its flag above.
        if (::WSAPoll(asked, 2, AcceptWakeMilliseconds) < 0) {
            error = ::WSAGetLastError();
            return InvalidSocket;
        }
        if (asked[1].revents != 0)
            return InvalidSocket; // interrupted
    }
}

// Windows holds no connection back until its first bytes: the server waits for them itself.
bool DeferAccept(platform::SOCKET, DWORD) {
    return false;
}

int WaitReadable(platform::SOCKET listener, bool watchListener, const platform::SOCKET* sockets,
                 int count, bool* readable, DWORD milliseconds, bool& listenerReady) {
    SocketRecord& record = *RecordOf(listener);
    // Grown once to the most sockets asked about, never per call after that.
    thread_local std::vector<WSAPOLLFD> asked;
    const ::ULONGLONG start = ::GetTickCount64();
    for (;;) {
        if (Interrupted(record))
            return -1;
        const ::SOCKET wake = record.Wake.load();
        if (wake == NoSystemSocket)
            return -1; // not listening
        // The wake datagram first, the listener where it is watched, then the sockets.
        asked.clear();
        asked.push_back({wake, POLLRDNORM, 0});
        if (watchListener)
            asked.push_back({record.Handle, POLLRDNORM, 0});
        for (int i = 0; i < count; ++i)
            asked.push_back({RecordOf(sockets[i])->Handle, POLLRDNORM, 0});
        // Bounded as an accept's wait is: an interrupt whose datagram never comes is read
        // from its flag above.
        INT wait = AcceptWakeMilliseconds;
        if (milliseconds != INFINITE) {
            const ::ULONGLONG waited = ::GetTickCount64() - start;
            const ::ULONGLONG left = waited >= milliseconds ? 0 : milliseconds - waited;
            wait = static_cast<INT>(std::min<::ULONGLONG>(left, AcceptWakeMilliseconds));
        }
        const int ready = ::WSAPoll(asked.data(), static_cast<ULONG>(asked.size()), wait);
        if (ready < 0)
            return -1;
        if (asked[0].revents != 0)
            return -1; // interrupted
        if (ready == 0) {
            if (milliseconds != INFINITE && ::GetTickCount64() - start >= milliseconds)
                return 0;
            continue;
        }
        std::size_t at = 1;
        if (watchListener)
            listenerReady = asked[at++].revents != 0;
        for (int i = 0; i < count; ++i)
            readable[i] = asked[at++].revents != 0;
        return ready;
    }
}

int Receive(platform::SOCKET s, char* buffer, int length, int& error) {
    SocketRecord& record = *RecordOf(s);
    const ::ULONGLONG start = ::GetTickCount64();
    error = ErrorInvalid;
    for (;;) {
        if (Interrupted(record))
            return -1;
        const int got = ::recv(record.Handle, buffer, length, 0);
        if (got != SOCKET_ERROR)
            return got;
        if (!WouldBlock())
            return -1;
        switch (WaitReady(record, record.ReceiveTimeout, start)) {
        case Wait::Ready:
            continue;
        case Wait::Interrupted:
            return -1;
        case Wait::TimedOut: {
            // One last look: bytes that are there now are the caller's, not a failure.
            char first = 0;
            if (::recv(record.Handle, &first, 1, MSG_PEEK) == SOCKET_ERROR) {
                if (WouldBlock())
                    error = ErrorTimedOut;
                return -1;
            }
            CheckReportOwed(record);
            const int late = ::recv(record.Handle, buffer, length, 0);
            return late == SOCKET_ERROR ? -1 : late;
        }
        }
    }
}

int Send(platform::SOCKET s, const char* bytes, int length, DWORD milliseconds) {
    SocketRecord& record = *RecordOf(s);
    const ::ULONGLONG start = ::GetTickCount64();
    int sent = 0;
    while (sent < length) {
        if (Interrupted(record))
            return -1;
        const int n = ::send(record.Handle, bytes + sent, length - sent, 0);
        if (n != SOCKET_ERROR) {
            sent += n;
            continue;
        }
        if (!WouldBlock())
            return -1;
        switch (WaitReady(record, milliseconds, start)) {
        case Wait::Ready:
            continue;
        case Wait::Interrupted:
            return -1;
        case Wait::TimedOut: {
            // One last look: room that is there now is taken, whether its report is on its way
            // or was lost; a send that would block again re-arms the report for the next call.
            const int late = ::send(record.Handle, bytes + sent, length - sent, 0);
            if (late != SOCKET_ERROR)
                return sent + late;
            return WouldBlock() ? sent : -1;
        }
        }
    }
    return sent;
}

// TransmitFile is not used: client editions of Windows let two transfers at a time run through
// it, for the whole system, and queue the rest. A file's body is read into the send buffer.
const bool SendsFilesToSockets = false;

bool Cork(platform::SOCKET, bool) {
    ReportProblem("a socket was to be corked, which Windows does not here");
    return false;
}

int SendFile(platform::SOCKET, File, int, DWORD, bool&) {
    ReportProblem("a file was to be handed to a socket by the system, which Windows does not here");
    return -1;
}

long BytesReadable(platform::SOCKET s) {
    u_long count = 0;
    return ::ioctlsocket(RecordOf(s)->Handle, FIONREAD, &count) == 0 ? static_cast<long>(count)
                                                                     : -1;
}

bool ShutdownSending(platform::SOCKET s) {
    return ::shutdown(RecordOf(s)->Handle, SD_SEND) == 0;
}

bool SetReceiveTimeout(platform::SOCKET s, DWORD milliseconds) {
    RecordOf(s)->ReceiveTimeout = milliseconds == 0 ? INFINITE : milliseconds;
    return true;
}

void Interrupt(platform::SOCKET s) {
    SocketRecord& record = *RecordOf(s);
    // The flag first: a call that has not yet read it fails at once; one that read it before
    // waits on the event, set after it.
    record.Interrupted.store(true);
    ::SetEvent(record.Cancel);
    const ::SOCKET wake = record.Wake.load();
    if (wake != NoSystemSocket && !FaultInjected(Fault::WakeLost))
        ::send(wake, "", 1, 0);
    // The peer of a connection learns at once that it has ended; on a listener this fails,
    // harmlessly.
    ::shutdown(record.Handle, SD_BOTH);
}

void Close(platform::SOCKET s) {
    SocketRecord* record = RecordOf(s);
    // A socket closed twice would put its record in the pool twice, for two sockets to share, or
    // free it twice once the pool is full: every live record holds a system socket.
    QOR_ASSERT(record->Handle != NoSystemSocket);
    // Also ends the socket's event selection: nothing sets the record's events any more.
    ::closesocket(record->Handle);
    GiveBack(record);
}

} // namespace platform::native

void platform::CountLostReadiness() {
    native::CountingLostReports.store(true);
}

long platform::LostReadinessCount() {
    return native::LostReports.load();
}
