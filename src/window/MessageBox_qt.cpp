// The toolkit's message box on Qt Widgets: the box, and the keyboard given back after it.
#include "text/Cp1251.h"
#include "window/MessageBox.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>

namespace platform::toolkit {

int ShowMessageBox(const char* text, const char* caption, UINT type) {
    const auto toolkit = [](const char* windows1251) {
        return QString::fromStdString(cp1251::ToUtf8(windows1251 != nullptr ? windows1251 : ""));
    };
    QMessageBox box((type & MessageBoxIconError) != 0 ? QMessageBox::Critical : QMessageBox::NoIcon,
                    toolkit(caption), toolkit(text), QMessageBox::Ok);
    // The box has no owner window, so nothing gives the keyboard back when it closes: the
    // window that was active before is made active again, with the focus on the control that
    // had it, for a person who uses the keyboard alone.
    const QPointer<QWidget> active = QApplication::activeWindow();
    const QPointer<QWidget> focus = QApplication::focusWidget();
    box.exec();
    if (active != nullptr && active->isVisible()) {
        active->activateWindow();
        if (focus != nullptr)
            focus->setFocus(Qt::ActiveWindowFocusReason);
    }
    return ButtonOk;
}

} // namespace platform::toolkit
