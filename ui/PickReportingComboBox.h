#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace tav::ui
{

// A combo box that tells its listeners about every item the user picks from
// its popup, including the item that was already selected. The framework's
// box applies a pick with setSelectedId(), which stays silent when the id
// does not change, so re-picking the current item would otherwise go
// unnoticed.
//
// Every item of the popup gets an action, which the framework runs (posted,
// on the message thread) after the pick; a pick of the item that was selected
// when the popup opened is then reported the ordinary way, asynchronously,
// through comboBoxChanged(). Picks of other items are left to the framework,
// so each pick is reported once. Lives on the message thread.
class PickReportingComboBox final : public juce::ComboBox
{
public:
    explicit PickReportingComboBox(const juce::String& name) : juce::ComboBox(name) {}

    void showPopup() override
    {
        selectedWhenOpened = getSelectedId();
        // Armed on every opening: items may have been added since the last.
        for (juce::PopupMenu::MenuItemIterator it(*getRootMenu(), true); it.next();)
        {
            auto& item = it.getItem();
            if (item.itemID != 0)
                item.action = [box = SafePointer<PickReportingComboBox>(this), id = item.itemID]
                {
                    if (box != nullptr)
                        box->picked(id);
                };
        }
        juce::ComboBox::showPopup();
    }

private:
    void picked(int id)
    {
        if (id != selectedWhenOpened || getSelectedId() != id)
            return;
        // Selecting nothing first makes the same id a change again; the box
        // is not repainted in between, so nothing flickers.
        setSelectedId(0, juce::dontSendNotification);
        setSelectedId(id, juce::sendNotificationAsync);
    }

    int selectedWhenOpened = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(PickReportingComboBox)
};

} // namespace tav::ui
