// The one instance of the shared settings and server state.
#include "ServerState.h"

TServerSettings ServerSettings{"", "", "index.htm", "", 0};
std::shared_mutex SettingsLock;
TServerState ServerState;
