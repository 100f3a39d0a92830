// The one instance of the shared settings and server state.
#include "ServerState.h"

#include <mutex>

TServerSettings ServerSettings{"", "", "index.htm", "", 0};
std::shared_mutex SettingsLock;
TServerState ServerState;

void SetServedFiles(std::string_view root, std::string_view index) {
    std::unique_lock<std::shared_mutex> lock(SettingsLock);
    CopySetting(ServerSettings.RootDirectory, root);
    CopySetting(ServerSettings.IndexFileName, index);
}
