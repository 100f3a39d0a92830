// The tests' platform helpers on Windows.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include "TestPlatform.h"
#include "platform/Native.h"
#include "platform/Observers.h"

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
    platform::closesocket(Socket);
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
    platform::closesocket(Socket);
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
    const DWORD64 waits[] = {
        reinterpret_cast<DWORD64>(::GetProcAddress(ntdll, "NtWaitForSingleObject")),
        reinterpret_cast<DWORD64>(::GetProcAddress(ntdll, "NtWaitForMultipleObjects"))};
    const DWORD64 calls[] = {reinterpret_cast<DWORD64>(&platform::native::Accept),
                             reinterpret_cast<DWORD64>(&platform::native::Receive),
                             reinterpret_cast<DWORD64>(&platform::native::Send)};
    const HANDLE thread =
        ::OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE,
                     static_cast<DWORD>(threadTag));
    if (thread == nullptr)
        return false;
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
    // The system's wait stubs are leaf functions of a few instructions.
    constexpr DWORD64 StubSize = 32;
    bool waiting = false;
    for (const DWORD64 wait : waits)
        waiting =
            waiting || (count > 0 && wait != 0 && frames[0] >= wait && frames[0] < wait + StubSize);
    if (!waiting)
        return false;
    for (int i = 1; i < count; ++i) {
        DWORD64 base = 0;
        const PRUNTIME_FUNCTION function = ::RtlLookupFunctionEntry(frames[i] - 1, &base, nullptr);
        if (function == nullptr)
            continue;
        for (const DWORD64 call : calls)
            if (base + function->BeginAddress == call)
                return true;
    }
    return false;
}

} // namespace testing_support
