// The Qt objects behind the window class library's controls, for tests that look at what only
// Qt has (fonts, window flags) or drive the keyboard through Qt's own test tools.
#pragma once

#include "window/Vcl.h"

class QWidget;

QWidget* QtWidgetOf(const TControl& control);
