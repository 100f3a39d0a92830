// Ends the Qt event loop from another thread, through a queued call on the application object.
#include "QuitLoop.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <cstdlib>

void PrepareLoop() {
    // The window is drawn nowhere unless the caller chose a platform.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
}

void QuitLoop() {
    QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                              Qt::QueuedConnection);
}
