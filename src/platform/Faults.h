// Fault injection for tests: lets a test make one kind of platform operation fail, so that the
// program's handling of failures that a healthy machine never shows can be exercised. The
// program itself never sets a hook; an unset hook costs one atomic load.
#pragma once

namespace platform {

enum class Fault {
    SocketStartup, // the socket layer refuses to start
    SocketCreate,  // no socket
    Listen,        // a failing listen
    Accept,        // an accept fails as for lack of descriptors, while the server runs
    AcceptReset,   // an accept fails as for a client that reset its connection before it was taken
    ThreadCreate,  // no thread
    // Asked as an accept, receive or send is about to reach the system: a hook may count the
    // calls there, or interrupt the socket, to show that an interrupt just before a call still
    // makes it fail at once.
    SocketCall,
    // Asked when a parked connection thread wakes, before it looks at what woke it: a hook may
    // hold the thread there, as a loaded machine or a debugger would; its answer is not looked at.
    ParkedThreadWakes,
    // Asked where the system has a flag that keeps a new socket from programs started later,
    // which Windows 7 before its Service Pack 1 refuses; NoInheritMark where a socket made
    // without it is marked so afterwards, which that system may refuse too.
    NoInheritFlag,
    NoInheritMark,
    // Asked where an interrupt wakes a waiting accept by a datagram on the loopback, which a
    // firewall may filter.
    WakeLost,
    // Asked where a file's 128-bit number is read, which Windows 7 lacks.
    NoFileIdInfo,
    // The 64-bit number of every file read as the same, as ReFS may give it.
    FileIndexNotUnique,
    // A listener that the system could have holding connections until their first bytes does
    // without, as on Windows: the server then waits for those bytes itself.
    NoDeferredAccept,
};

// The hook answers true when the operation about to run must fail.
using FaultHook = bool (*)(Fault);

void SetFaultHook(FaultHook hook); // nullptr: no faults
bool FaultInjected(Fault fault);

} // namespace platform
