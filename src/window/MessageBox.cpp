// The message box: the toolkit's own, or a test's recorder in its place.
#include "window/MessageBox.h"

#include <atomic>

namespace platform {

namespace {
std::atomic<MessageBoxHandler> Handler{nullptr}; // replaced by tests only
}

void SetMessageBoxHandler(MessageBoxHandler handler) {
    Handler.store(handler);
}

int MessageBoxA(HWND, const char* text, const char* caption, UINT type) {
    if (const MessageBoxHandler handler = Handler.load())
        return handler(text, caption, type);
    // Every box of the program has no owner window.
    return toolkit::ShowMessageBox(text, caption, type);
}

} // namespace platform
