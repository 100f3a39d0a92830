// How the program announces itself: in every answer's Server header and in its window's caption.
// Its version is the one written in VERSION, as the build gives it (Version.h).
#pragma once

#include "Version.h"

#define QOR_SERVER_NAME "QOR Server version " QOR_VERSION
