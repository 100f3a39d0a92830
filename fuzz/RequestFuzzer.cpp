// Fuzz target for request handling: arbitrary bytes, delivered as arbitrary receives, into the
// connection handler of a small root. Each input is a series of receives, each one a length
// byte (0 standing for a full 512-byte receive) followed by that many bytes.
//
// It checks what must hold for any input: no crash and no read past the received text (the
// sanitizers), nothing from outside the root ever served, and exactly one answer or none, a
// 200 answer carrying exactly the bytes it announces.
#include "RequestPaths.h"
#include "ServeConnection.h"
#include "ServerState.h"
#include "log/EventLog.h"
#include "platform/Observers.h"

#include "FuzzSupport.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

using namespace fuzz_support;
using request_paths::Secret;

namespace {

std::filesystem::path Top; // the temporary folder of this run

// The request path table's root, under a fresh temporary folder whose parent holds files that
// must never be served; the log beside it.
void MakeRoot() {
    Top = RunFolder();
    SetServedFiles(request_paths::MakeRoot(Top), "index.htm");
    OpenLog((Top / "fuzz.log").c_str());
}

// The log is written as in a real run, to a file that is started afresh now and then so that
// it does not grow without end.
void RenewLog() {
    static int inputs = 0;
    if (++inputs % 1000 != 0)
        return;
    CloseLog();
    std::filesystem::remove(Top / "fuzz.log");
    OpenLog((Top / "fuzz.log").c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::once_flag once;
    std::call_once(once, MakeRoot);
    RenewLog();
    if (size > 16384)
        return 0;

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
    for (std::size_t at = 0; at < size;) {
        std::size_t length = data[at++];
        if (length == 0)
            length = 512;
        length = std::min(length, size - at);
        // The handler reads only after all is queued: what no longer fits the pair's buffer
        // is left out rather than waited for.
        if (::send(pair[1], data + at, length, MSG_DONTWAIT) < 0)
            break;
        at += length;
    }
    ::shutdown(pair[1], SHUT_WR);

    ConnectionSlot slot;
    testing_support::ServeConnection(slot, platform::AdoptNativeSocket(pair[0]));
    Check(ServerState.ActiveConnectionCount.load() == 0, "connection count restored");
    Check(slot.ClientSocket == platform::InvalidSocket, "socket closed");

    std::string answer;
    char buffer[65536];
    for (ssize_t n; (n = ::recv(pair[1], buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(n));
    ::close(pair[1]);

    if (answer.empty())
        return 0;
    Check(answer.find(Secret) == std::string::npos, "nothing outside the root is served");
    Check(answer.starts_with("HTTP/1.1 200 OK \r\n") || answer.starts_with("HTTP/1.1 404 ") ||
              answer.starts_with("HTTP/1.1 505 ") || answer.starts_with("HTTP/1.1 400 "),
          "an answer starts with its status line");
    std::size_t servers = 0;
    for (std::size_t at = 0; (at = answer.find("\r\nServer: QOR", at)) != std::string::npos; ++at)
        ++servers;
    Check(servers == 1, "exactly one answer");
    if (answer.starts_with("HTTP/1.1 200")) {
        const std::size_t length = answer.find("Content-Length: ");
        const std::size_t end = answer.find("\r\n\r\n");
        Check(length != std::string::npos && end != std::string::npos, "a 200 header is whole");
        const std::size_t announced = std::stoul(answer.substr(length + 16));
        Check(answer.size() - end - 4 == announced, "the body is what the header announces");
    }
    return 0;
}
