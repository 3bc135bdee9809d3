#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class MainComponent;

// The program's only window: a fixed 420 x 170 client area, centred, always
// on top, with a native title bar that offers no buttons. It ignores close
// requests; the screen's own buttons are the only way out, so that an update
// cannot be abandoned half way by a click on the title bar.
class MainWindow final : public juce::ResizableWindow
{
public:
    MainWindow();
    ~MainWindow() override;

    MainComponent* getMainComponent() const { return mainComponent; }

private:
    MainComponent* mainComponent = nullptr; // owned by the window base as its content

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MainWindow)
};
