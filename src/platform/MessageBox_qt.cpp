// The message box's native call on Qt Widgets.
#include "platform/Cp1251.h"
#include "platform/MessageBox.h"
#include "platform/Native.h"

#include <QMessageBox>

namespace platform::native {

int ShowMessageBox(const char* text, const char* caption, UINT type) {
    const auto toolkit = [](const char* windows1251) {
        return QString::fromStdString(cp1251::ToUtf8(windows1251 != nullptr ? windows1251 : ""));
    };
    QMessageBox box((type & MessageBoxIconError) != 0 ? QMessageBox::Critical : QMessageBox::NoIcon,
                    toolkit(caption), toolkit(text), QMessageBox::Ok);
    box.exec();
    return ButtonOk;
}

} // namespace platform::native
