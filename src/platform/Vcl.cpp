// What the window class library's controls have in common on every toolkit: who holds whom,
// the focus order, the default button, the dispatch of a click, the exception display.
#include "platform/Vcl.h"

#include "platform/MessageBox.h"

#include <algorithm>

TApplication* Application = nullptr;

// ---- Controls

TControl::TControl(TWinControl* parent) : TComponent(parent), ParentControl(parent) {
    if (parent != nullptr)
        parent->Children.push_back(this);
}

TControl::~TControl() {
    if (ParentControl != nullptr)
        std::erase(ParentControl->Children, this);
}

TForm* TControl::Form() {
    TControl* control = this;
    while (control->Parent() != nullptr)
        control = control->Parent();
    return dynamic_cast<TForm*>(control);
}

TWinControl::~TWinControl() {
    // Each control leaves the list as it is destroyed.
    while (!Children.empty())
        delete Children.back();
}

void TWinControl::SetTabOrder(int order) {
    Order = order;
    if (TForm* form = Form())
        form->FocusOrderChanged();
}

namespace {

void CollectFocusOrder(const TWinControl& container, std::vector<TWinControl*>& order) {
    std::vector<TWinControl*> inside;
    for (TControl* control : container.Controls()) {
        auto* windowed = dynamic_cast<TWinControl*>(control);
        if (windowed != nullptr && windowed->TabOrder() >= 0)
            inside.push_back(windowed);
    }
    std::stable_sort(inside.begin(), inside.end(), [](const TWinControl* a, const TWinControl* b) {
        return a->TabOrder() < b->TabOrder();
    });
    for (TWinControl* control : inside) {
        if (dynamic_cast<TButton*>(control) != nullptr || dynamic_cast<TEdit*>(control) != nullptr)
            order.push_back(control);
        else
            CollectFocusOrder(*control, order);
    }
}

// The buttons of a container and the containers inside it, in the order they were made.
TButton* FirstDefaultButton(const TWinControl& container) {
    for (TControl* control : container.Controls()) {
        if (auto* button = dynamic_cast<TButton*>(control); button != nullptr && button->Default())
            return button;
        if (auto* inside = dynamic_cast<TWinControl*>(control))
            if (TButton* found = FirstDefaultButton(*inside))
                return found;
    }
    return nullptr;
}

} // namespace

std::vector<TWinControl*> TForm::FocusOrder() const {
    std::vector<TWinControl*> order;
    CollectFocusOrder(*this, order);
    return order;
}

TButton* TForm::DefaultButton() const {
    return FirstDefaultButton(*this);
}

void TForm::ClickDefaultButton() {
    if (TButton* button = DefaultButton())
        button->Click();
}

void TButton::Click() {
    try {
        if (OnClick)
            OnClick(this);
    } catch (const Exception& e) {
        Application->ShowException(&e);
    } catch (...) {
        const Exception e("");
        Application->ShowException(&e);
    }
}

// ---- Application

void TApplication::ShowException(const Exception* exception) {
    const std::string text = ExceptionDisplayText(exception != nullptr ? exception->Message() : "");
    win::MessageBoxA(nullptr, text.c_str(), Title.c_str(),
                     win::MessageBoxOk | win::MessageBoxIconError);
}
