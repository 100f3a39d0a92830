// What the window class library's controls do on every toolkit: who holds whom, the focus
// order, the default button and its frame, Enter and Escape, the status bar's place, what a
// field holds, which label names which control, the dispatch of a click, the event loop's start
// and end, the exception display.
#include "window/Vcl.h"

#include "platform/Diagnostics.h"
#include "window/MessageBox.h"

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

TForm* TControl::Form() const {
    const TControl* control = this;
    while (control->Parent() != nullptr)
        control = control->Parent();
    return dynamic_cast<TForm*>(const_cast<TControl*>(control));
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

template <class TKind>
void CollectControls(const TWinControl& container, std::vector<TKind*>& found) {
    for (TControl* control : container.Controls()) {
        if (auto* kind = dynamic_cast<TKind*>(control))
            found.push_back(kind);
        if (auto* inside = dynamic_cast<TWinControl*>(control))
            CollectControls(*inside, found);
    }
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

TLabel* TForm::LabelOf(const TWinControl* control) const {
    std::vector<TLabel*> labels;
    CollectControls(*this, labels);
    for (TLabel* label : labels)
        if (label->FocusControl() == control)
            return label;
    return nullptr;
}

void TForm::ClickDefaultButton() {
    if (TButton* button = DefaultButton())
        button->Click();
}

TButton* TForm::ButtonForKey(TKey key, TWinControl* focused) const {
    if (key != TKey::Enter)
        return nullptr;
    if (auto* button = dynamic_cast<TButton*>(focused); button != nullptr && button->Form() == this)
        return button;
    return DefaultButton();
}

bool TForm::KeyPressed(TKey key, TWinControl* focused) {
    if (key != TKey::Enter)
        return false;
    if (TButton* button = ButtonForKey(key, focused))
        button->Click();
    return true;
}

void TForm::Resized(int clientWidth, int clientHeight) {
    for (TControl* control : Controls())
        if (dynamic_cast<TStatusBar*>(control) != nullptr) {
            const int height = control->BoundsRect().Height;
            control->SetBoundsRect({0, clientHeight - height, clientWidth, height});
        }
}

void TForm::DefaultButtonsChanged() {
    const TButton* first = DefaultButton();
    std::vector<TButton*> buttons;
    CollectControls(*this, buttons);
    for (TButton* button : buttons)
        button->ShowDefaultFrame(button->Default() &&
                                 (!ToolkitDrawsOneDefaultFrame || button == first));
}

void TButton::SetDefault(bool isDefault) {
    IsDefault = isDefault;
    if (TForm* form = Form())
        form->DefaultButtonsChanged();
    else
        ShowDefaultFrame(isDefault);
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

void TLabel::SetFocusControl(TWinControl* control) {
    Named = control;
    NameFocusControl();
}

void TEdit::SetText(const std::string& text) {
    QOR_ASSERT(Holds(text));
    SetNativeText(text);
}

void TEdit::SetCapacity(int bytes) {
    Capacity = bytes;
    QOR_ASSERT(Holds(Text()));
}

bool TEdit::Holds(const std::string& text) const {
    return Capacity < 0 || text.size() <= static_cast<std::size_t>(Capacity);
}

// ---- Application

void TApplication::Run() {
    if (MainForm == nullptr)
        return;
    MainForm->Show();
    RunEventLoop();
}

void TApplication::FormClosed(const TForm* form) {
    if (form != nullptr && form == MainForm)
        EndEventLoop();
}

void TApplication::ShowException(const Exception* exception) {
    const std::string text = ExceptionDisplayText(exception != nullptr ? exception->Message() : "");
    platform::MessageBoxA(nullptr, text.c_str(), Title.c_str(),
                          platform::MessageBoxOk | platform::MessageBoxIconError);
}
