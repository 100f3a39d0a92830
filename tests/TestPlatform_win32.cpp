// The tests' platform helpers on Windows.
#include <windows.h>
#include <winioctl.h>
#include <winsock2.h>
#include <ws2tcpip.h>
// After windows.h.
#include <tlhelp32.h>

#include "TestPlatform.h"
#include "platform/Native.h"
#include "platform/Observers.h"

#include <algorithm>
#include <random>
#include <stdexcept>

namespace testing_support {

namespace {

// The tests make sockets of their own beside the layer's, from the first moment on.
const bool SocketsStarted = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();

::SOCKET AsSocket(std::intptr_t s) {
    return static_cast<::SOCKET>(s);
}

sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// What NtQueryInformationThread gives for ThreadBasicInformation (THREAD_BASIC_INFORMATION,
// which winternl.h leaves out): the thread's environment block, whose first part is its NT_TIB.
constexpr int ThreadBasicInformationClass = 0;
struct ThreadInformation {
    LONG ExitStatus;
    NT_TIB* Teb;
    void* Process;
    void* Thread;
    ULONG_PTR AffinityMask;
    LONG Priority;
    LONG BasePriority;
};

std::intptr_t TcpSocket() {
    const ::SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    return s == INVALID_SOCKET ? -1 : static_cast<std::intptr_t>(s);
}

} // namespace

namespace native {

std::intptr_t Connect(int port, int receiveBuffer, std::uint32_t from) {
    const std::intptr_t s = TcpSocket();
    if (receiveBuffer > 0)
        ::setsockopt(AsSocket(s), SOL_SOCKET, SO_RCVBUF,
                     reinterpret_cast<const char*>(&receiveBuffer), sizeof receiveBuffer);
    if (from != 0) {
        sockaddr_in own{};
        own.sin_family = AF_INET;
        own.sin_addr.s_addr = htonl(from);
        if (::bind(AsSocket(s), reinterpret_cast<const sockaddr*>(&own), sizeof own) != 0) {
            ::closesocket(AsSocket(s));
            return -1;
        }
    }
    const sockaddr_in address = Loopback(port);
    if (::connect(AsSocket(s), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::closesocket(AsSocket(s));
        return -1;
    }
    return s;
}

bool WaitReadable(std::intptr_t socket, std::chrono::steady_clock::time_point end) {
    if (socket == -1)
        return false; // a client that never connected: the poll would wait out its deadline
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() < 0)
            return false;
        WSAPOLLFD wait{AsSocket(socket), POLLRDNORM, 0};
        if (::WSAPoll(&wait, 1, static_cast<INT>(std::min<long long>(left.count(), 50))) > 0)
            return true;
    }
}

long Receive(std::intptr_t socket, char* buffer, std::size_t size) {
    return ::recv(AsSocket(socket), buffer, static_cast<int>(size), 0);
}

long Send(std::intptr_t socket, const char* bytes, std::size_t size) {
    return ::send(AsSocket(socket), bytes, static_cast<int>(size), 0);
}

void ShutdownSending(std::intptr_t socket) {
    ::shutdown(AsSocket(socket), SD_SEND);
}

int PendingError(std::intptr_t socket) {
    int error = 0;
    int length = sizeof error;
    return ::getsockopt(AsSocket(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                        &length) == 0
               ? error
               : ::WSAGetLastError();
}

void Close(std::intptr_t socket) {
    ::closesocket(AsSocket(socket));
}

} // namespace native

RawListener::RawListener(int port) {
    const std::intptr_t s = TcpSocket();
    const sockaddr_in address = Loopback(port);
    if (::bind(AsSocket(s), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(AsSocket(s), 1) != 0) {
        ::closesocket(AsSocket(s));
        return;
    }
    Native = s;
}

RawListener::~RawListener() {
    if (Native != -1)
        ::closesocket(AsSocket(Native));
}

int FreePort() {
    const ::SOCKET probe = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = Loopback(0);
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::closesocket(probe);
    return ntohs(address.sin_port);
}

// Windows has no socket pair that keeps the boundaries of a stream's sends; a pair of UDP
// sockets joined on the loopback does: each send is one datagram, each receive one datagram,
// and an empty datagram stands for the end of the stream (a receive of 0 bytes).
RecordingSocket::RecordingSocket() {
    const ::SOCKET server = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    const ::SOCKET peer = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in serverAddress = Loopback(0);
    sockaddr_in peerAddress = Loopback(0);
    int length = sizeof serverAddress;
    ::bind(server, reinterpret_cast<sockaddr*>(&serverAddress), sizeof serverAddress);
    ::getsockname(server, reinterpret_cast<sockaddr*>(&serverAddress), &length);
    length = sizeof peerAddress;
    ::bind(peer, reinterpret_cast<sockaddr*>(&peerAddress), sizeof peerAddress);
    ::getsockname(peer, reinterpret_cast<sockaddr*>(&peerAddress), &length);
    if (::connect(server, reinterpret_cast<sockaddr*>(&peerAddress), sizeof peerAddress) != 0 ||
        ::connect(peer, reinterpret_cast<sockaddr*>(&serverAddress), sizeof serverAddress) != 0)
        throw std::runtime_error("no loopback datagram pair");
    // Room for a whole answer before anybody reads it.
    const int big = 4 * 1024 * 1024;
    ::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&big), sizeof big);
    ::setsockopt(server, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&big), sizeof big);
    Socket = platform::AdoptNativeSocket(static_cast<std::intptr_t>(server));
    ServerEnd = static_cast<std::intptr_t>(server);
    Peer = static_cast<std::intptr_t>(peer);
}

RecordingSocket::~RecordingSocket() {
    platform::closesocket(Socket); // nothing where the server or Sends closed it
    ClosePeer();
}

void RecordingSocket::PeerSend(const std::string& record) {
    ::send(AsSocket(Peer), record.data(), static_cast<int>(record.size()), 0);
}

void RecordingSocket::PeerEnd() {
    ::send(AsSocket(Peer), "", 0, 0);
}

std::string RecordingSocket::PeerReceive() {
    char buffer[65536];
    const int n = ::recv(AsSocket(Peer), buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

void RecordingSocket::ClosePeer() {
    if (Peer != -1) {
        // A receive waiting on it in another thread ends with the close.
        ::closesocket(AsSocket(Peer));
    }
    Peer = -1;
}

std::vector<std::string> RecordingSocket::Sends() {
    platform::closesocket(std::exchange(Socket, platform::InvalidSocket));
    // Every send has arrived by now: the loopback hands a datagram over within the send.
    std::vector<std::string> sends;
    u_long waiting = 0;
    while (::ioctlsocket(AsSocket(Peer), FIONREAD, &waiting) == 0 && waiting > 0) {
        std::string record = PeerReceive();
        if (record.empty())
            break;
        sends.push_back(std::move(record));
    }
    return sends;
}

long RecordingSocket::UnreadByServer() {
    u_long waiting = 0;
    return ::ioctlsocket(AsSocket(ServerEnd), FIONREAD, &waiting) == 0 ? static_cast<long>(waiting)
                                                                       : -1;
}

PipeWithReader::PipeWithReader(const TempDir&) {
    std::random_device entropy;
    Name = "\\\\.\\pipe\\qortest-" + std::to_string(entropy());
    const HANDLE pipe = ::CreateNamedPipeA(Name.c_str(), PIPE_ACCESS_INBOUND,
                                           PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_NOWAIT, 1, 0,
                                           65536, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE)
        throw std::runtime_error("no named pipe");
    Reader = reinterpret_cast<std::intptr_t>(pipe);
}

PipeWithReader::~PipeWithReader() {
    ::CloseHandle(reinterpret_cast<HANDLE>(Reader));
}

std::string PipeWithReader::Received() {
    std::string out;
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(reinterpret_cast<HANDLE>(Reader), buffer, sizeof buffer, &got, nullptr) &&
           got > 0)
        out.append(buffer, got);
    return out;
}

std::optional<std::string> SystemWindows1251ToUtf8(unsigned char byte) {
    const char in = static_cast<char>(byte);
    wchar_t wide = 0;
    if (::MultiByteToWideChar(1251, MB_ERR_INVALID_CHARS, &in, 1, &wide, 1) != 1 ||
        (wide >= 0x80 && wide <= 0x9F)) // a control of the Latin-1 range: no character there
        return std::nullopt;
    char out[8] = {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, &wide, 1, out, sizeof out, nullptr, nullptr);
    return std::string(out, static_cast<std::size_t>(n));
}

unsigned SystemCodePage() {
    return ::GetACP();
}

std::int64_t CurrentThreadTag() {
    return static_cast<std::int64_t>(::GetCurrentThreadId());
}

// The system shows no thread's wait state to a program (and Wine shows none at all), but the
// thread's own stack does: stopped for a moment, the thread stands inside the system's wait
// (its innermost frame in ntdll's NtWaitFor... stub) and one of its callers is the layer's
// native accept, receive or send, which wait there for their socket.
bool BlockedInSocketCall(std::int64_t threadTag) {
    const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    if (ntdll == nullptr)
        return false;
    // Everything that could take the loader's or the heap's lock is done before the thread is
    // stopped: it might hold one.
    const DWORD_PTR waits[] = {
        reinterpret_cast<DWORD_PTR>(::GetProcAddress(ntdll, "NtWaitForSingleObject")),
        reinterpret_cast<DWORD_PTR>(::GetProcAddress(ntdll, "NtWaitForMultipleObjects"))};
    const DWORD_PTR calls[] = {reinterpret_cast<DWORD_PTR>(&platform::native::Accept),
                               reinterpret_cast<DWORD_PTR>(&platform::native::Receive),
                               reinterpret_cast<DWORD_PTR>(&platform::native::Send)};
    const HANDLE thread =
        ::OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE,
                     static_cast<DWORD>(threadTag));
    if (thread == nullptr)
        return false;
#if defined(_M_X64) || defined(__x86_64__)
    // The frames' return addresses, by the unwind tables every x64 function has.
    DWORD64 frames[64];
    int count = 0;
    if (::SuspendThread(thread) != static_cast<DWORD>(-1)) {
        CONTEXT context{};
        context.ContextFlags = CONTEXT_FULL;
        if (::GetThreadContext(thread, &context)) {
            while (count < 64 && context.Rip != 0) {
                frames[count++] = context.Rip;
                DWORD64 base = 0;
                PRUNTIME_FUNCTION function = ::RtlLookupFunctionEntry(context.Rip, &base, nullptr);
                if (function == nullptr) { // a leaf function: its return address is on top
                    context.Rip = *reinterpret_cast<DWORD64*>(context.Rsp);
                    context.Rsp += 8;
                    continue;
                }
                PVOID handlerData = nullptr;
                DWORD64 establisher = 0;
                ::RtlVirtualUnwind(UNW_FLAG_NHANDLER, base, context.Rip, function, &context,
                                   &handlerData, &establisher, nullptr);
            }
        }
        ::ResumeThread(thread);
    }
    ::CloseHandle(thread);
    auto inCall = [&](DWORD64 returnAddress) {
        DWORD64 base = 0;
        const PRUNTIME_FUNCTION function =
            ::RtlLookupFunctionEntry(returnAddress - 1, &base, nullptr);
        if (function != nullptr)
            for (const DWORD_PTR call : calls)
                if (base + function->BeginAddress == call)
                    return true;
        return false;
    };
#else
    // x86 code has no unwind tables, and ours keeps no frame pointers: the words of the live
    // stack, from the stack pointer up to the stack's base, are searched for a return address
    // into one of the calls instead. A call's code is taken to end where the next of the layer's
    // native functions (all in one file) begins. The thread's stack base is in its thread
    // environment block, asked for before the thread is stopped.
    const DWORD_PTR layer[] = {reinterpret_cast<DWORD_PTR>(&platform::native::Accept),
                               reinterpret_cast<DWORD_PTR>(&platform::native::Receive),
                               reinterpret_cast<DWORD_PTR>(&platform::native::Send),
                               reinterpret_cast<DWORD_PTR>(&platform::native::SendFile),
                               reinterpret_cast<DWORD_PTR>(&platform::native::DeferAccept),
                               reinterpret_cast<DWORD_PTR>(&platform::native::WaitReadable),
                               reinterpret_cast<DWORD_PTR>(&platform::native::BytesReadable),
                               reinterpret_cast<DWORD_PTR>(&platform::native::ShutdownSending),
                               reinterpret_cast<DWORD_PTR>(&platform::native::SetReceiveTimeout),
                               reinterpret_cast<DWORD_PTR>(&platform::native::Interrupt),
                               reinterpret_cast<DWORD_PTR>(&platform::native::Close),
                               reinterpret_cast<DWORD_PTR>(&platform::native::Listen),
                               reinterpret_cast<DWORD_PTR>(&platform::native::Bind)};
    constexpr DWORD_PTR LongestCall = 4096;
    DWORD_PTR ends[3];
    for (int i = 0; i < 3; ++i) {
        ends[i] = calls[i] + LongestCall;
        for (const DWORD_PTR next : layer)
            if (next > calls[i] && next < ends[i])
                ends[i] = next;
    }
    ThreadInformation information{};
    using QueryThread = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    const auto query = reinterpret_cast<QueryThread>(
        reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtQueryInformationThread")));
    if (query == nullptr ||
        query(thread, ThreadBasicInformationClass, &information, sizeof information, nullptr) !=
            0 ||
        information.Teb == nullptr) {
        ::CloseHandle(thread);
        return false;
    }
    const auto stackBase = reinterpret_cast<DWORD_PTR>(information.Teb->StackBase);
    DWORD frames[64] = {};
    int count = 0;
    if (::SuspendThread(thread) != static_cast<DWORD>(-1)) {
        CONTEXT context{};
        context.ContextFlags = CONTEXT_FULL;
        if (::GetThreadContext(thread, &context) && context.Esp != 0 && context.Esp < stackBase) {
            frames[count++] = context.Eip;
            for (DWORD_PTR at = context.Esp; at + sizeof(DWORD) <= stackBase && count < 64;
                 at += sizeof(DWORD)) {
                const DWORD word = *reinterpret_cast<const DWORD*>(at);
                for (int i = 0; i < 3; ++i)
                    if (word > calls[i] && word <= ends[i])
                        frames[count++] = word;
            }
        }
        ::ResumeThread(thread);
    }
    ::CloseHandle(thread);
    auto inCall = [](DWORD) { return true; }; // every frame after the first is in a call
#endif
    // The system's wait stubs are leaf functions of a few instructions.
    constexpr DWORD_PTR StubSize = 32;
    bool waiting = false;
    for (const DWORD_PTR wait : waits)
        waiting =
            waiting || (count > 0 && wait != 0 && frames[0] >= wait && frames[0] < wait + StubSize);
    if (!waiting)
        return false;
    for (int i = 1; i < count; ++i)
        if (inCall(frames[i]))
            return true;
    return false;
}

bool MakeSparseFile(const std::string& path, std::int64_t size,
                    const std::vector<std::pair<std::int64_t, std::string>>& marks) {
    wchar_t wide[1024];
    if (::MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, wide, 1024) == 0)
        return false;
    const HANDLE file = ::CreateFileW(wide, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    // NTFS stores a file's zeros unless the file is marked sparse first (Wine's files are
    // sparse on a Linux file system either way, and it may refuse the mark).
    DWORD returned = 0;
    ::DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
    LARGE_INTEGER at{};
    at.QuadPart = size;
    bool made = ::SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && ::SetEndOfFile(file);
    for (const auto& [offset, bytes] : marks) {
        at.QuadPart = offset;
        DWORD written = 0;
        made =
            made && ::SetFilePointerEx(file, at, nullptr, FILE_BEGIN) &&
            ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
            written == bytes.size();
    }
    return ::CloseHandle(file) && made;
}

std::optional<AddressSpace> ScarceAddressSpace() {
    if (sizeof(void*) > 4)
        return std::nullopt;
    SYSTEM_INFO system{};
    ::GetSystemInfo(&system);
    const auto first = reinterpret_cast<DWORD_PTR>(system.lpMinimumApplicationAddress);
    const auto last = reinterpret_cast<DWORD_PTR>(system.lpMaximumApplicationAddress);
    AddressSpace space;
    space.Total = static_cast<std::int64_t>(last - first) + 1;
    MEMORY_BASIC_INFORMATION region{};
    for (DWORD_PTR at = first;
         at < last && ::VirtualQuery(reinterpret_cast<const void*>(at), &region, sizeof region) ==
                          sizeof region;) {
        if (region.State != MEM_FREE)
            space.InUse += static_cast<std::int64_t>(region.RegionSize);
        const DWORD_PTR next = reinterpret_cast<DWORD_PTR>(region.BaseAddress) + region.RegionSize;
        if (next <= at)
            break;
        at = next;
    }
    // Each thread's stack, from its thread environment block: its reservation, and its readable
    // pages below its base, searched upwards for the first word that is not zero.
    using QueryThread = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    const auto query = reinterpret_cast<QueryThread>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleA("ntdll.dll"), "NtQueryInformationThread")));
    const HANDLE threads = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = query != nullptr && threads != INVALID_HANDLE_VALUE &&
                     ::Thread32First(threads, &entry);
         more; more = ::Thread32Next(threads, &entry)) {
        if (entry.th32OwnerProcessID != ::GetCurrentProcessId())
            continue;
        const HANDLE thread = ::OpenThread(THREAD_QUERY_INFORMATION, FALSE, entry.th32ThreadID);
        if (thread == nullptr)
            continue;
        ThreadInformation information{};
        if (query(thread, ThreadBasicInformationClass, &information, sizeof information, nullptr) ==
                0 &&
            information.Teb != nullptr) {
            const auto base = reinterpret_cast<DWORD_PTR>(information.Teb->StackBase);
            DWORD_PTR deepest = base;
            for (DWORD_PTR at = reinterpret_cast<DWORD_PTR>(information.Teb->StackLimit);
                 at < base && deepest == base &&
                 ::VirtualQuery(reinterpret_cast<const void*>(at), &region, sizeof region) ==
                     sizeof region;) {
                const DWORD_PTR end = std::min<DWORD_PTR>(
                    base, reinterpret_cast<DWORD_PTR>(region.BaseAddress) + region.RegionSize);
                const DWORD readable = PAGE_READWRITE | PAGE_READONLY | PAGE_EXECUTE_READWRITE;
                if (region.State == MEM_COMMIT && (region.Protect & readable) != 0 &&
                    (region.Protect & PAGE_GUARD) == 0)
                    for (DWORD_PTR word = at; word < end; word += sizeof(DWORD_PTR))
                        if (*reinterpret_cast<const volatile DWORD_PTR*>(word) != 0) {
                            deepest = word;
                            break;
                        }
                at = end;
            }
            // The start of the stack's reservation, in the thread environment block of a
            // 32-bit thread (its DeallocationStack).
            constexpr std::size_t DeallocationStackAt = 0xE0C;
            const auto reservation = *reinterpret_cast<const DWORD_PTR*>(
                reinterpret_cast<const char*>(information.Teb) + DeallocationStackAt);
            space.Stacks.push_back({entry.th32ThreadID,
                                    static_cast<std::int64_t>(base - reservation),
                                    static_cast<std::int64_t>(base - deepest)});
        }
        ::CloseHandle(thread);
    }
    if (threads != INVALID_HANDLE_VALUE)
        ::CloseHandle(threads);
    return space;
}

} // namespace testing_support
