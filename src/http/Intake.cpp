// The intake; see Intake.h for its rules. With nobody waiting it blocks in accept and fills a
// free slot with what it accepted; only while connections wait does it look at the listener, at
// the connections that have sent nothing, and at the table.
//
// Locking rule: the waiting room (Room, RoomCount, the scratch beside it, and the sockets in it)
// and ListenerHoldsSilent are the intake's holder's, one thread at a time (ConnectionThreads.cpp);
// ListenerHoldsSilent is set before the first such thread starts. Slots are filled, counted and
// cut under ConnectionTableLock (ConnectionTable.h).
#include "http/Intake.h"

#include "http/ConnectionTable.h"
#include "http/Observers.h"
#include "http/SocketLayer.h"
#include "http/TimeLimits.h"
#include "platform/Diagnostics.h"
#include "platform/SystemTime.h"
#include "platform/Threads.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

// A connection accepted and waiting for its place.
struct Waiting {
    platform::SOCKET Socket;
    std::uint32_t Address; // the client's, in network order
    std::int64_t Since;    // accepted at (SteadyMilliseconds)
    bool HasBytes;         // its first bytes have come, or it has waited for them long enough
};

Waiting Room[RoomSize]; // in the order they came
int RoomCount = 0;
// Scratch for the looks at the room, kept here rather than on the stack of the thread that
// runs the intake: the waiting connections without bytes and where each stands, what a wait
// found readable, and the order in which places are made.
platform::SOCKET Silent[RoomSize];
int SilentAt[RoomSize];
bool Readable[RoomSize];
int Order[RoomSize];
std::atomic<int> RoomObserved{0}; // RoomCount, for the tests (ConnectionsWithoutPlace)

// The system holds connections that have sent nothing until their first bytes come.
bool ListenerHoldsSilent = false;

constexpr std::chrono::milliseconds AcceptRetryDelay{AcceptRetryMilliseconds};
constexpr std::chrono::milliseconds OverloadLook{OverloadLookMilliseconds};

std::atomic<int> Pauses{0};         // see AcceptLoopPauseCount
std::atomic<int> MostCutsAtOnce{0}; // see TakeMostPlacesMadeAtOnce

// A connection that failed before it was taken (its client reset it, say) hurts no other: the
// next one is accepted at once. Any other failure is the system's, and pauses the loop.
bool FailedForItsConnectionOnly(int error) {
    return error == platform::ErrorConnectionReset || error == platform::ErrorConnectionAborted;
}

void PauseUnlessStopped(std::chrono::milliseconds pause) {
    std::unique_lock<std::mutex> lock(ConnectionTableLock);
    SlotFreed.wait_for(lock, pause, ServerStopping);
}

void Admit(platform::SOCKET socket, std::uint32_t address) {
    QOR_ASSERT(RoomCount < RoomSize);
    // Where the system does not hold them back, a connection's first bytes may not have come.
    unsigned long unread = 0;
    const bool hasBytes =
        ListenerHoldsSilent ||
        platform::ioctlsocket(socket, platform::IoctlCommand::BytesReadable, &unread) != 0 ||
        unread > 0;
    Room[RoomCount++] = {socket, address, platform::SteadyMilliseconds(), hasBytes};
    RoomObserved.store(RoomCount, std::memory_order_relaxed);
}

void Leave(int at) {
    std::move(Room + at + 1, Room + RoomCount, Room + at);
    --RoomCount;
    RoomObserved.store(RoomCount, std::memory_order_relaxed);
}

void CloseRoom() {
    for (int i = 0; i < RoomCount; ++i)
        platform::closesocket(Room[i].Socket);
    RoomCount = 0;
    RoomObserved.store(0, std::memory_order_relaxed);
}

// Accepts the next connection into the room, waiting for it; false where the accept failed
// (having paused where the failure was the system's).
bool AcceptIntoRoom(platform::SOCKET listener) {
    platform::SocketAddressIn peer{};
    int peerLength = AddressRecordSize;
    const platform::SOCKET client = platform::accept(listener, &peer, &peerLength);
    if (client == platform::InvalidSocket) {
        // After a stop the flag is clear, and the loop ends.
        if (!ServerStopping() && !FailedForItsConnectionOnly(platform::WSAGetLastError())) {
            Pauses.fetch_add(1);
            PauseUnlessStopped(AcceptRetryDelay);
        }
        return false;
    }
    Admit(client, peer.Address);
    return true;
}

bool ListenerHasMore(platform::SOCKET listener) {
    bool ready = false;
    return platform::WaitForArrivals(listener, true, nullptr, 0, nullptr, 0, ready) > 0 && ready;
}

// Places held per client address, connections being cut not counted.
struct Shares {
    struct Share {
        std::uint32_t Address;
        int Places;
    };
    Share Of[ConnectionTableSize];
    int Count = 0;
    int BeingCut = 0; // connections cut and about to give their places up

    int Held(std::uint32_t address) const {
        for (int i = 0; i < Count; ++i)
            if (Of[i].Address == address)
                return Of[i].Places;
        return 0;
    }
    int& PlacesOf(std::uint32_t address) {
        for (int i = 0; i < Count; ++i)
            if (Of[i].Address == address)
                return Of[i].Places;
        Of[Count] = {address, 0};
        return Of[Count++].Places;
    }
    // The address that holds the most places (the first seen among equals); 0 places: none.
    Share Top() const {
        Share top{0, 0};
        for (int i = 0; i < Count; ++i)
            if (Of[i].Places > top.Places)
                top = Of[i];
        return top;
    }
};

// Under ConnectionTableLock.
Shares CountShares() {
    Shares shares;
    for (const ConnectionSlot& slot : ConnectionTable) {
        if (!slot.InUse)
            continue;
        if (slot.Phase.load() == ConnectionPhase::Cut)
            ++shares.BeingCut;
        else
            ++shares.PlacesOf(slot.ClientAddress);
    }
    return shares;
}

// Under ConnectionTableLock: the waiting connection with bytes whose address holds the fewest
// places, the one that has waited longest among them; -1 where none has bytes.
int Fairest() {
    int first = -1;
    int withBytes = 0;
    for (int i = 0; i < RoomCount; ++i)
        if (Room[i].HasBytes && withBytes++ == 0)
            first = i;
    if (withBytes < 2)
        return first; // no need to count the places
    const Shares shares = CountShares();
    int fairest = first;
    int fewest = shares.Held(Room[first].Address);
    for (int i = first + 1; i < RoomCount && fewest > 0; ++i) {
        if (!Room[i].HasBytes)
            continue;
        const int held = shares.Held(Room[i].Address);
        if (held < fewest) {
            fairest = i;
            fewest = held;
        }
    }
    return fairest;
}

// Under ConnectionTableLock: fills the free slot with the waiting connection, to be served by
// the thread `server`.
ConnectionSlot* Fill(ConnectionSlot* slot, const Waiting& waiting, platform::HANDLE server) {
    slot->InUse = true;
    slot->HandlerThread = platform::DuplicateHandle(server);
    slot->TakenAt = platform::SteadyMilliseconds();
    slot->ClientAddress = waiting.Address;
    slot->TakenBy = std::this_thread::get_id();
    slot->Phase.store(ConnectionPhase::Receiving);
    slot->ClientSocket = waiting.Socket;
    slot->Active.store(1);
    return slot;
}

// A connection chosen to be cut, and the phase it was chosen in.
struct Choice {
    ConnectionSlot* Slot = nullptr;
    ConnectionPhase Phase = ConnectionPhase::Cut;
};

// Under ConnectionTableLock: how long the connection has held its place without use, past its
// grace; -1 where it is in use or not past its grace. Without use is a connection whose
// request has not come since its taking (unless bytes wait on it that its thread has yet to
// read: then its thread lags, not its client), or whose answer's sends have moved nothing for
// a while.
std::int64_t UnusedPastGrace(const ConnectionSlot& slot, ConnectionPhase phase, std::int64_t now,
                             const TimeLimits& limits) {
    if (phase == ConnectionPhase::Receiving) {
        const std::int64_t unused = now - slot.TakenAt;
        if (unused < limits.RequestGraceMilliseconds)
            return -1;
        unsigned long unread = 0;
        if (platform::ioctlsocket(slot.ClientSocket, platform::IoctlCommand::BytesReadable,
                                  &unread) == 0 &&
            unread > 0)
            return -1;
        return unused;
    }
    if (phase == ConnectionPhase::Answering) {
        const std::int64_t unused = slot.Sends.StalledFor();
        return unused == 0 || unused < limits.StallGraceMilliseconds ? -1 : unused;
    }
    return -1; // cut already, and about to be given up
}

// Under ConnectionTableLock: the connection that has held its place longest without use, past
// its grace, of the address where one is given.
Choice LongestUnused(std::int64_t now, const TimeLimits& limits, const std::uint32_t* address) {
    Choice longest;
    std::int64_t longestUnused = -1;
    for (ConnectionSlot& slot : ConnectionTable) {
        if (!slot.InUse || (address != nullptr && slot.ClientAddress != *address))
            continue;
        const ConnectionPhase phase = slot.Phase.load();
        const std::int64_t unused = UnusedPastGrace(slot, phase, now, limits);
        if (unused > longestUnused) {
            longest = {&slot, phase};
            longestUnused = unused;
        }
    }
    return longest;
}

// Under ConnectionTableLock: the answer of the address that has moved the fewest bytes lately,
// of those measured long enough to tell and slower than the limit. unmeasured: an answer of the
// address has not been measured long enough yet.
Choice SlowestAnswer(std::int64_t now, const TimeLimits& limits, std::uint32_t address,
                     bool& unmeasured) {
    Choice slowest;
    std::int64_t slowestPace = -1;
    unmeasured = false;
    for (ConnectionSlot& slot : ConnectionTable) {
        if (!slot.InUse || slot.ClientAddress != address ||
            slot.Phase.load() != ConnectionPhase::Answering)
            continue;
        const std::int64_t pace = slot.Sends.Pace().BytesPerSecond(now);
        unmeasured = unmeasured || pace < 0;
        if (pace >= 0 && pace < limits.SlowAnswerBytesPerSecond &&
            (slowest.Slot == nullptr || pace < slowestPace)) {
            slowest = {&slot, ConnectionPhase::Answering};
            slowestPace = pace;
        }
    }
    return slowest;
}

// Under ConnectionTableLock, with no slot free: makes places for the waiting connections that
// have bytes, as many as wait beyond the places being made already, the fairest first (Intake.h).
void MakeRoom(std::int64_t now) {
    const TimeLimits limits = CurrentTimeLimits();
    Shares shares = CountShares();
    // The waiting connections with bytes, fewest places held by their address first, in the
    // order they came among equals.
    int* const order = Order;
    int waiting = 0;
    for (int i = 0; i < RoomCount; ++i)
        if (Room[i].HasBytes)
            order[waiting++] = i;
    std::stable_sort(order, order + waiting, [&](int a, int b) {
        return shares.Held(Room[a].Address) < shares.Held(Room[b].Address);
    });
    // Once a search has found nothing, it finds nothing again this round: nothing was cut.
    bool noFairChoice = false;
    bool noChoice = false;
    bool measuring = false; // answers of an address over its share may prove slow in a moment
    int made = 0;
    for (int k = shares.BeingCut; k < waiting && !(noFairChoice && noChoice); ++k) {
        const Shares::Share top = shares.Top();
        const bool otherWaits = top.Places > 0 && Room[order[k]].Address != top.Address;
        Choice victim;
        if (otherWaits && !noFairChoice) {
            victim = LongestUnused(now, limits, &top.Address);
            if (victim.Slot == nullptr && top.Places * 2 > ConnectionTableSize)
                victim = SlowestAnswer(now, limits, top.Address, measuring);
            noFairChoice = victim.Slot == nullptr;
        }
        // Until they are measured, the place is not made from another address instead.
        if (victim.Slot == nullptr && !noChoice && !(otherWaits && measuring)) {
            victim = LongestUnused(now, limits, nullptr);
            noChoice = victim.Slot == nullptr;
        }
        if (victim.Slot == nullptr)
            continue;
        // Its thread may have decided its request meanwhile: it is answered then, not cut.
        if (!victim.Slot->Phase.compare_exchange_strong(victim.Phase, ConnectionPhase::Cut))
            break;
        // Its receive or send fails at once, and its thread gives the slot up.
        platform::InterruptSocket(victim.Slot->ClientSocket);
        --shares.PlacesOf(victim.Slot->ClientAddress);
        ++made;
    }
    for (int most = MostCutsAtOnce.load(); made > most;)
        MostCutsAtOnce.compare_exchange_weak(most, made);
}

// With the room full and another connection come: closes the connection that has waited
// longest without sending anything, of the address that holds the most connections in the
// room, so that the next one is taken in and a newcomer of another address is seen (where the
// system holds silent connections back, none waits here). A connection that has sent nothing loses
// nothing by it; where every connection has sent its first bytes, the room stays full and the rest
// wait in the system's queue.
void MakeRoomInRoom() {
    struct Count {
        std::uint32_t Address;
        int Connections;
    };
    static Count counts[RoomSize]; // the intake's, as the room is
    int addresses = 0;
    const auto countOf = [&](std::uint32_t address) -> int& {
        int k = 0;
        while (k < addresses && counts[k].Address != address)
            ++k;
        if (k == addresses)
            counts[addresses++] = {address, 0};
        return counts[k].Connections;
    };
    for (int i = 0; i < RoomCount; ++i)
        ++countOf(Room[i].Address);
    // The room is in arrival order: the first silent one of the busiest address has waited
    // longest.
    int chosen = -1;
    int most = 0;
    for (int i = 0; i < RoomCount; ++i)
        if (!Room[i].HasBytes && countOf(Room[i].Address) > most) {
            chosen = i;
            most = countOf(Room[i].Address);
        }
    if (chosen >= 0) {
        platform::closesocket(Room[chosen].Socket);
        Leave(chosen);
    }
}

} // namespace

int AcceptLoopPauseCount() {
    return Pauses.load();
}

int TakeMostPlacesMadeAtOnce() {
    return MostCutsAtOnce.exchange(0);
}

int ConnectionsWithoutPlace() {
    return RoomObserved.load(std::memory_order_relaxed);
}

void PrepareIntake(platform::SOCKET listener) {
    ListenerHoldsSilent =
        platform::DeferAcceptUntilBytes(listener, CurrentTimeLimits().FirstBytesMilliseconds);
}

ConnectionSlot* NextConnection(platform::SOCKET listener, platform::HANDLE server) {
    for (;;) {
        if (ServerStopping()) {
            CloseRoom();
            return nullptr;
        }
        if (RoomCount == 0) {
            AcceptIntoRoom(listener); // the way every connection comes while nobody waits
            continue;
        }
        bool overloaded = false; // connections with bytes wait for places
        {
            std::unique_lock<std::mutex> lock(ConnectionTableLock);
            if (ServerStopping())
                continue;
            const int fairest = Fairest();
            if (fairest >= 0) {
                if (ConnectionSlot* slot = FindFreeSlot()) {
                    Fill(slot, Room[fairest], server);
                    Leave(fairest);
                    return slot;
                }
                MakeRoom(platform::SteadyMilliseconds());
                SlotFreed.wait_for(lock, OverloadLook);
                overloaded = true;
            }
        }
        // The listener and the connections without bytes: only a look while others wait for
        // places, else a wait until one of them has something or the next one's time is up.
        const std::int64_t firstBytes = CurrentTimeLimits().FirstBytesMilliseconds;
        std::int64_t now = platform::SteadyMilliseconds();
        std::int64_t wait = overloaded ? 0 : firstBytes;
        int count = 0;
        for (int i = 0; i < RoomCount; ++i) {
            if (Room[i].HasBytes)
                continue;
            Silent[count] = Room[i].Socket;
            SilentAt[count++] = i;
            wait = std::min(wait, std::max<std::int64_t>(Room[i].Since + firstBytes - now, 0));
        }
        // A full room still watches the listener where a silent connection could make way.
        bool listenerReady = false;
        if (platform::WaitForArrivals(listener, RoomCount < RoomSize || count > 0, Silent, count,
                                      Readable, static_cast<platform::DWORD>(wait),
                                      listenerReady) == platform::SocketError) {
            if (!ServerStopping())
                PauseUnlessStopped(AcceptRetryDelay); // the wait itself failed
            continue;
        }
        now = platform::SteadyMilliseconds();
        for (int k = 0; k < count; ++k) {
            Waiting& waiting = Room[SilentAt[k]];
            waiting.HasBytes = Readable[k] || now - waiting.Since >= firstBytes;
        }
        // Every connection that has come, so that one behind others is seen at once.
        if (listenerReady && RoomCount == RoomSize)
            MakeRoomInRoom();
        while (listenerReady && RoomCount < RoomSize && AcceptIntoRoom(listener) &&
               ListenerHasMore(listener)) {
        }
    }
}
