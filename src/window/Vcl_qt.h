// The Qt objects behind the window class library's controls, for tests that look at what only
// Qt has (fonts, window flags) or drive the keyboard through Qt's own test tools.
#pragma once

#include "window/Vcl.h"

class QWidget;

QWidget* QtWidgetOf(const TControl& control);

// For tests: the descriptor into which a session-ending signal's handler writes the byte that
// wakes the event loop; -1 before the first Run has made it.
int SessionEndSignalDescriptor();
