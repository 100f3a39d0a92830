// A connection from its first receive to its close: the request received and decided, answered,
// logged, and the client's rest drained before the close.
//
// One request per connection: the text is received 512 bytes at a time until its request line
// has ended. A text that begins with "GET /" is decided at its first line end, at a NUL that cut
// a receive, or once the text is full; any other text once it holds a CR LF or is full (400). A
// request line is answered the same however the network cut it. Only "GET /path HTTP/1.1" CR LF
// is understood; nothing past the text received is looked at. Every wait is bounded
// (TimeLimits.h): a client that never finishes holds its place no longer than that.
#include "http/ConnectionHandler.h"

#include "http/ConnectionTable.h"
#include "http/Responses.h"
#include "http/ServedFile.h"
#include "http/TimeLimits.h"
#include "log/EventLog.h"
#include "log/GmtTimestamp.h"
#include "log/LogMessages.h"
#include "platform/SystemTime.h"
#include "text/Cp1251.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

enum class Outcome { None, Sent200, Error404, Error505, Error400 };

constexpr std::string_view GetPrefix = "GET /";
constexpr std::string_view Version11 = " HTTP/1.1\r\n";

// How long the connection's next receive waits: what is left until a deadline, and no longer
// than a cap; the one rule of both the request's receives and the drain's. The socket's receive
// time limit is set only where that wait differs from the limit it has: a request that comes at
// once sets DrainMilliseconds once, and the drain after its answer keeps it. (A limit taken from
// the listener would save that one setting, but a listener's receive limit bounds its accept
// too, and an idle server would wake at every one.)
class ReceiveWait {
  public:
    explicit ReceiveWait(platform::SOCKET socket) : Socket(socket) {}
    // Before a receive, at `now`: false where no time is left (or the limit could not be set).
    bool Before(std::int64_t deadline, std::int64_t cap, std::int64_t now) {
        const std::int64_t left = deadline - now;
        if (left <= 0)
            return false;
        const auto wait = static_cast<platform::DWORD>(std::min(left, cap));
        if (wait != Limit && platform::SetReceiveTimeout(Socket, wait) != 0)
            return false;
        Limit = wait;
        return true;
    }

  private:
    platform::SOCKET Socket;
    platform::DWORD Limit = 0; // none: a new connection's
};

// The request entry: four pieces with no other entry between them.
void WriteRequestEntry(std::string_view received, const char* filePath) {
    LogEntryWriter writer;
    if (!writer.IsOpen())
        return;
    const DateText date = GmtTimestamp();
    writer.Compose({"\r\n", date.c_str(), logtext::RequestHead});
    writer.AppendLogText(received);
    writer.AppendLogText(logtext::RequestMethod);
    // File names are in the system's code page; the log shows them in its own.
    char shown[FilePathSize];
    cp1251::FromSystemTextInto(filePath, shown, sizeof shown);
    writer.Compose({logtext::RequestResource, shown, "\r\n"});
}

// A GET text decided: `full` says that it filled the request text with no line end in it.
Outcome AnswerGetRequest(platform::SOCKET socket, std::string_view text, std::string_view received,
                         bool full) {
    // The request path runs from just after "GET /" to the first space, "&" or "?" (a query
    // string is no part of the name), or to the end of what has arrived.
    const std::size_t end = text.find_first_of(" &?", GetPrefix.size());
    const std::size_t pathEnd = end == std::string_view::npos ? text.size() : end;
    const std::string_view resourcePath = text.substr(GetPrefix.size(), pathEnd - GetPrefix.size());
    const FilePath path = BuildFilePath(resourcePath);

    const std::size_t space = text.find(' ', pathEnd);
    const bool http11 = space != std::string_view::npos && text.substr(space, 11) == Version11;

    WriteRequestEntry(received, path.Text);

    // A line longer than the server reads was never seen whole: neither its version nor its
    // file can be judged, so it is refused as a request the server cannot take.
    if (full) {
        SendErrorResponse(socket, 400);
        return Outcome::Error400;
    }
    if (!http11) {
        SendErrorResponse(socket, 505);
        return Outcome::Error505;
    }
    platform::ReadStream file;
    if (OpenServedFile(path, file) != Refusal::None) {
        SendErrorResponse(socket, 404);
        return Outcome::Error404;
    }
    SendFileResponse(socket, path.Text, file);
    return Outcome::Sent200;
}

// After an answer the connection is closed only once the client has ended its side: whatever
// it still sends (a body, headers beyond the first receive, a second request, early or late) is
// read and dropped. Closing a socket with unread data, or one that data reaches after the close,
// resets the connection, and a reset destroys the answer still on its way to the client (and,
// on Windows, what already waits in the client's buffer). The client has our end of the stream
// by then and normally closes at once. The wait is bounded in all, in time and in bytes
// (DrainMilliseconds, DrainBytes).
void DrainBeforeClose(platform::SOCKET socket, ReceiveWait& wait) {
    const std::int64_t start = platform::SteadyMilliseconds();
    const std::int64_t deadline = start + DrainMilliseconds;
    char sink[ReceiveBufferSize];
    for (int drained = 0; drained < DrainBytes;) {
        const std::int64_t now = drained == 0 ? start : platform::SteadyMilliseconds();
        if (!wait.Before(deadline, DrainMilliseconds, now))
            break;
        const int got = platform::recv(socket, sink, sizeof sink, 0);
        if (got <= 0)
            break;
        drained += got;
    }
}

const char* OutcomeMessage(Outcome outcome) {
    switch (outcome) {
    case Outcome::Sent200:
        return logtext::Sent200.c_str();
    case Outcome::Error404:
        return logtext::Error404.c_str();
    case Outcome::Error505:
        return logtext::Error505.c_str();
    case Outcome::Error400:
        return logtext::Error400.c_str();
    case Outcome::None:
        break;
    }
    return nullptr;
}

} // namespace

void ConnectionHandler(ConnectionSlot* slot) {
    const TimeLimits limits = CurrentTimeLimits();
    BeginConnection(slot, limits.SendStallMilliseconds);
    const platform::SOCKET socket = slot->ClientSocket;
    const std::int64_t requestDeadline = slot->TakenAt + limits.RequestMilliseconds;

    // Both buffers are only ever looked at up to what has been received into them, so
    // neither needs clearing.
    char requestText[RequestTextCapacity];
    std::size_t requestLength = 0;
    char receiveBuffer[ReceiveBufferSize];
    Outcome outcome = Outcome::None;

    // The time limit is on the whole request: the receives wait for what is left of it. While
    // the request keeps coming they wait no longer than the drain after the answer will, so that
    // a request that comes at once (as a client's does, in one receive or several) leaves the
    // socket's limit as the drain wants it: one setting for the connection. Once such a wait has
    // run out, they wait for the rest of the request's time.
    ReceiveWait wait(socket);
    bool waitCapped = true;
    while (outcome == Outcome::None) {
        const std::int64_t cap = waitCapped ? DrainMilliseconds : limits.RequestMilliseconds;
        if (!wait.Before(requestDeadline, cap, platform::SteadyMilliseconds()))
            break;
        const int got = platform::recv(socket, receiveBuffer, ReceiveBufferSize, 0);
        if (got < 0 && platform::WSAGetLastError() == platform::ErrorTimedOut) {
            waitCapped = false;
            continue; // the short wait ran out: the request's own time may be left
        }
        if (got <= 0)
            break; // the peer has gone, its time is up, or the socket was interrupted: no answer
        // A NUL byte ends what this receive contributes.
        const std::string_view received(receiveBuffer, strnlen(receiveBuffer, got));
        const bool cutByNul = received.size() < static_cast<std::size_t>(got);
        const std::size_t take = std::min(received.size(), RequestTextCapacity - requestLength);
        std::memcpy(requestText + requestLength, received.data(), take);
        requestLength += take;
        const std::string_view text(requestText, requestLength);
        const bool full = requestLength == RequestTextCapacity;

        // A GET is decided once its line has ended (a bare LF too); any other text once a CR LF
        // has arrived. Either is decided once the text is full.
        const bool get = text.starts_with(GetPrefix);
        const std::size_t lineEnd = get ? text.find('\n') : text.find("\r\n");
        const bool decided = lineEnd != std::string_view::npos || full || (get && cutByNul);
        if (!decided)
            continue;
        if (!BeginAnswer(slot))
            break; // cut for a newcomer while it waited: no answer, and nothing logged
        if (get) {
            outcome =
                AnswerGetRequest(socket, text, received, full && lineEnd == std::string_view::npos);
        } else {
            SendErrorResponse(socket, 400);
            outcome = Outcome::Error400;
        }
    }

    bool answered = false;
    if (outcome != Outcome::None) {
        // The outcome is logged before the client has the end of its answer: a client that
        // asks again as soon as it has it must find its first answer logged before the next
        // request.
        WriteLogEntry(OutcomeMessage(outcome));
        // The answer is complete: the client gets all of it, and the end of the stream, now.
        // This fails when the answer could not all be handed over: the client is gone, or took
        // nothing for the answer's time limit.
        answered = platform::shutdown(socket, platform::ShutdownHow::Send) == 0;
    }
    slot->Active.store(0);
    // A client that did not take its answer has nothing on its way to lose, and one that took
    // nothing for so long would not end its side either.
    if (answered)
        DrainBeforeClose(socket, wait);
    EndConnection(slot);
}
