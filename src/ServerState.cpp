// The one instance of the shared settings and server state.
#include "ServerState.h"

#include "platform/Diagnostics.h"

#include <cstring>
#include <mutex>

TServerSettings ServerSettings{"", "", "index.htm", "", 0};
std::shared_mutex SettingsLock;
TServerState ServerState;

namespace {

template <std::size_t N> void Put(char (&setting)[N], std::string_view text) {
    QOR_ASSERT(text.size() < N);
    std::memcpy(setting, text.data(), text.size());
    setting[text.size()] = '\0';
}

} // namespace

void SetServedFiles(std::string_view root, std::string_view index) {
    std::unique_lock<std::shared_mutex> lock(SettingsLock);
    Put(ServerSettings.RootDirectory, root);
    Put(ServerSettings.IndexFileName, index);
}
