// The benchmark driver's way into the toolkit's event loop from another thread: the one thing
// the window layer has no call for, since the program's loop ends only when its window closes.
#pragma once

// Called on the thread that will run the event loop, before any other thread may quit it.
void PrepareLoop();
// Ends the event loop that TApplication::Run runs; callable from any thread, also before the
// loop has started (it then ends as soon as it starts).
void QuitLoop();
