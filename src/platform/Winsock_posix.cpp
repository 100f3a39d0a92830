// The socket layer's native calls on POSIX sockets.
#include "platform/Diagnostics.h"
#include "platform/Native.h"
#include "platform/Observers.h"
#include "platform/Winsock.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace platform::native {

namespace {

int Descriptor(SOCKET s) {
    return static_cast<int>(s);
}

// A system call's 0, or its failure; an interrupted call is made again.
template <class Call> auto Retry(Call call) {
    decltype(call()) result;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

// What a failed accept says, by Windows' numbers.
int AcceptFailure(int code) {
    switch (code) {
    case EMFILE:
    case ENFILE:
        return ErrorTooManySockets;
    case ENOBUFS:
    case ENOMEM:
        return ErrorNoBuffers;
    case ECONNRESET:
        return ErrorConnectionReset;
    // The network errors of a connection that failed before it was taken, which accept passes
    // on instead of that connection (accept(2)): the next one is not hurt by them.
    case ECONNABORTED:
    case EPROTO:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
    case ENETDOWN:
    case ENONET:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
        return ErrorConnectionAborted;
    default:
        return ErrorInvalid;
    }
}

} // namespace

bool StartSockets() {
    // Connections that wait for a place each hold a descriptor, up to a thousand beyond the
    // table's hundred and their files: more than the 1,024 a session's programs are often
    // started with, less than the hard limit lets a program take.
    constexpr rlim_t Wanted = 4096;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < Wanted) {
        limit.rlim_cur = std::min(limit.rlim_max, Wanted);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    return true;
}

void CleanupSockets() {}

SOCKET OpenStreamSocket() {
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        return InvalidSocket;
    // A listener may bind again at once to an address whose earlier listener was closed, as
    // it can on Windows; a port somebody still listens on stays refused.
    const int on = 1;
    ::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    return descriptor;
}

std::uint32_t ParseAddress(const char* text) {
    return ::inet_addr(text);
}

bool Bind(SOCKET s, std::uint32_t address, std::uint16_t port) {
    sockaddr_in name{};
    name.sin_family = AF_INET;
    name.sin_port = port;
    name.sin_addr.s_addr = address;
    return ::bind(Descriptor(s), reinterpret_cast<const sockaddr*>(&name), sizeof name) == 0;
}

bool Listen(SOCKET s, int backlog) {
    return ::listen(Descriptor(s), backlog) == 0;
}

SOCKET Accept(SOCKET s, std::uint32_t& address, std::uint16_t& port, int& error) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int descriptor = Retry([&] {
        return ::accept4(Descriptor(s), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    });
    if (descriptor < 0) {
        error = AcceptFailure(errno);
        return InvalidSocket;
    }
    address = peer.sin_addr.s_addr;
    port = peer.sin_port;
    return descriptor;
}

bool DeferAccept(SOCKET listener, DWORD milliseconds) {
    // In whole seconds, which the system counts as retransmissions of its answer to the
    // connection request: the bound holds within about a second.
    const int seconds = static_cast<int>((milliseconds + 999) / 1000);
    return ::setsockopt(Descriptor(listener), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds,
                        sizeof seconds) == 0;
}

int WaitReadable(SOCKET listener, bool watchListener, const SOCKET* sockets, int count,
                 bool* readable, DWORD milliseconds, bool& listenerReady) {
    // The listener is always asked: an interrupt (shutdown) reports it hung up, whatever was
    // asked of it. Grown once to the most sockets asked about, never per call after that.
    thread_local std::vector<pollfd> asked;
    asked.resize(static_cast<std::size_t>(count) + 1);
    asked[0] = {Descriptor(listener), static_cast<short>(watchListener ? POLLIN : 0), 0};
    for (int i = 0; i < count; ++i)
        asked[static_cast<std::size_t>(i) + 1] = {Descriptor(sockets[i]), POLLIN, 0};
    const int wait = milliseconds == NoTimeLimit ? -1 : static_cast<int>(milliseconds);
    const int ready = ::poll(asked.data(), asked.size(), wait);
    if (ready < 0)
        return errno == EINTR ? 0 : -1;
    if ((asked[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
        return -1; // interrupted
    listenerReady = (asked[0].revents & POLLIN) != 0;
    for (int i = 0; i < count; ++i)
        readable[i] = asked[static_cast<std::size_t>(i) + 1].revents != 0;
    return ready;
}

int Receive(SOCKET s, char* buffer, int length, int& error) {
    const ssize_t got =
        Retry([&] { return ::recv(Descriptor(s), buffer, static_cast<std::size_t>(length), 0); });
    if (got >= 0)
        return static_cast<int>(got);
    error = errno == EAGAIN || errno == EWOULDBLOCK ? ErrorTimedOut : ErrorInvalid;
    return -1;
}

int Send(SOCKET s, const char* bytes, int length, DWORD milliseconds) {
    // Each send takes what the connection has room for without waiting, and the wait for more
    // room is a poll with the time that is left: a wait can end by time, and every byte that
    // moved is counted. An interrupt (shutdown) wakes the poll, and the send after it fails.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    int sent = 0;
    while (sent < length) {
        // MSG_NOSIGNAL: a peer that has gone makes the send fail, not the process end.
        const ssize_t n = Retry([&] {
            return ::send(Descriptor(s), bytes + sent, static_cast<std::size_t>(length - sent),
                          MSG_NOSIGNAL | MSG_DONTWAIT);
        });
        if (n >= 0) {
            sent += static_cast<int>(n);
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        int wait = -1;
        if (milliseconds != NoTimeLimit) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            wait = static_cast<int>(left.count());
        }
        pollfd room{Descriptor(s), POLLOUT, 0};
        const int ready = ::poll(&room, 1, wait);
        if (ready < 0 && errno != EINTR)
            return -1;
        // Room, an error or the end (the next send tells which), or the time ran out (the loop
        // looks once more before it gives up).
    }
    return sent;
}

const bool SendsFilesToSockets = true;

bool Cork(SOCKET s, bool corked) {
    const int on = corked ? 1 : 0;
    return ::setsockopt(Descriptor(s), IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0;
}

int SendFile(SOCKET s, File file, int count, DWORD milliseconds, bool& ended) {
    // A peer that has gone makes a write to its socket fail, never end the process: the sends
    // say so for themselves (MSG_NOSIGNAL), sendfile has no such flag.
    static const bool NoSignalForAGonePeer = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    if (!NoSignalForAGonePeer)
        return -1;
    // sendfile has no flag not to wait, and a waiting sendfile moves on as soon as any room
    // comes, however little, without returning: a slow reader's bytes would move unseen for as
    // long as the whole count takes. So the socket does not wait while the file goes: each call
    // moves what there is room for, and the wait for more is a poll with the time that is left,
    // as a send's is.
    const int flags = ::fcntl(Descriptor(s), F_GETFL);
    if (flags < 0 || ::fcntl(Descriptor(s), F_SETFL, flags | O_NONBLOCK) != 0)
        return -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    int sent = 0;
    bool failed = false;
    while (sent < count) {
        const ssize_t n = Retry([&] {
            return ::sendfile(Descriptor(s), static_cast<int>(file), nullptr,
                              static_cast<std::size_t>(count - sent));
        });
        if (n > 0) {
            sent += static_cast<int>(n);
            continue;
        }
        if (n == 0) {
            ended = true; // the file is shorter than it was: it was cut since its opening
            break;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            failed = true;
            break;
        }
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break; // the time ran out
        pollfd room{Descriptor(s), POLLOUT, 0};
        if (::poll(&room, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            failed = true;
            break;
        }
    }
    ::fcntl(Descriptor(s), F_SETFL, flags);
    return failed ? -1 : sent;
}

long BytesReadable(SOCKET s) {
    int count = 0;
    return ::ioctl(Descriptor(s), FIONREAD, &count) == 0 ? count : -1;
}

bool ShutdownSending(SOCKET s) {
    return ::shutdown(Descriptor(s), SHUT_WR) == 0;
}

bool SetReceiveTimeout(SOCKET s, DWORD milliseconds) {
    timeval wait{};
    wait.tv_sec = static_cast<time_t>(milliseconds / 1000);
    wait.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
    return ::setsockopt(Descriptor(s), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0;
}

void Interrupt(SOCKET s) {
    // Shutting both directions down wakes accept, recv and send blocked on the descriptor in
    // other threads, and every later call on it fails at once, whenever it starts (an accept
    // with EINVAL, a send with EPIPE, a receive with the end of the stream); the descriptor
    // stays ours.
    ::shutdown(Descriptor(s), SHUT_RDWR);
}

void Close(SOCKET s) {
    // A descriptor closed twice may by then be another connection's, or the log's.
    const int closed = ::close(Descriptor(s));
    QOR_ASSERT(closed == 0 || errno != EBADF);
}

SOCKET Adopt(std::intptr_t platformSocket) {
    return platformSocket;
}

} // namespace platform::native

// Every call waits inside the system, which loses nothing: there is nothing to count.
void platform::CountLostReadiness() {}

long platform::LostReadinessCount() {
    return 0;
}
