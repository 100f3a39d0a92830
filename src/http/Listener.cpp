// The accept loop: the accept thread takes each connection from the intake, which gives it its
// place in the table of 100 (Intake.h), and starts the thread that serves it
// (ConnectionThreads.h).
#include "http/Listener.h"

#include "http/ConnectionTable.h"
#include "http/ConnectionThreads.h"
#include "http/Intake.h"

platform::DWORD AcceptLoop(void*) {
    // The listener is this thread's from now on: the stop only interrupts it, and the thread
    // closes it as it ends.
    const platform::SOCKET listener = ServerState.ListenSocket;
    while (ConnectionSlot* slot = NextConnection(listener))
        RecordHandlerThread(slot, StartConnectionThread(slot));
    CloseListener(listener);
    return 0;
}
