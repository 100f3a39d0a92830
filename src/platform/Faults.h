// Fault injection for tests: lets a test make one kind of platform operation fail, so that the
// program's handling of failures that a healthy machine never shows (the socket layer refusing
// to start, no socket, a failing listen, an accept that fails while the server runs, no thread)
// can be exercised. The program itself never sets a hook; an unset hook costs one atomic load.
//
// SocketCall is asked as an accept, receive or send is about to reach the system: a hook may
// count the calls there, or interrupt the socket, to show that an interrupt just before a call
// still makes it fail at once. ParkedThreadWakes is asked when a parked connection thread wakes,
// before it looks at what woke it: a hook may hold the thread there, as a loaded machine or a
// debugger would; its answer is not looked at. NoInheritFlag is asked where the system has a
// flag that keeps a new socket from programs started later, which Windows 7 before its Service
// Pack 1 refuses, and NoInheritMark where a socket made without it is marked so afterwards,
// which that system may refuse too. WakeLost is asked where an interrupt wakes a waiting accept
// by a datagram on the loopback, which a firewall may filter. NoFileIdInfo is asked where a
// file's 128-bit number is read, which Windows 7 lacks; FileIndexNotUnique makes the 64-bit
// number read otherwise the same for every file, as ReFS may give it. NoDeferredAccept makes a
// listener that the system could have holding connections until their first bytes do without,
// as Windows does: the server then waits for those bytes itself.
#pragma once

namespace platform {

// Accept fails as for lack of descriptors; AcceptReset as for a client that reset its connection
// before it was taken.
enum class Fault {
    SocketStartup,
    SocketCreate,
    Listen,
    Accept,
    AcceptReset,
    ThreadCreate,
    SocketCall,
    ParkedThreadWakes,
    NoInheritFlag,
    NoInheritMark,
    WakeLost,
    NoFileIdInfo,
    FileIndexNotUnique,
    NoDeferredAccept,
};

// The hook answers true when the operation about to run must fail.
using FaultHook = bool (*)(Fault);

void SetFaultHook(FaultHook hook); // nullptr: no faults
bool FaultInjected(Fault fault);

} // namespace platform
