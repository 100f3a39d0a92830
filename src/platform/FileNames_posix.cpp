// File names on Linux are the file system's own bytes: a request's name is one as it is,
// whatever its bytes.
#include "platform/FileNames.h"

namespace platform {

SystemName NameTextFromRequest(std::string_view bytes, char* out, std::size_t room) {
    return SystemNameAsItIs(bytes, out, room);
}

} // namespace platform
