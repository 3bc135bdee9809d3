#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class MainComponent;

// The program's only window: a fixed 420 x 170 client area, centred, always
// on top, with a native title bar that offers no buttons. It ignores close
// requests; the screen's own buttons are the only way out, so that an update
// cannot be abandoned half way by a click on the title bar.
class MainWindow final : public juce::ResizableWindow,
                         private juce::ComponentPeer::ScaleFactorListener
{
public:
    MainWindow();
    ~MainWindow() override;

    MainComponent* getMainComponent() const { return mainComponent; }

private:
    // The client area is fixed in logical units; the system sizes windows in
    // physical pixels, so the size is stated again at every change of scale
    // (a move to a monitor of another DPI, a new desktop scale).
    void nativeScaleFactorChanged(double newScaleFactor) override;
    // fresh: a new lock (creation, a new scale) rather than a correction.
    void lockSize(bool fresh = true);
    // A size the window got from outside after it was locked (a frame the
    // system settled on later) is put right again, a few times at most, so
    // that a window manager that insists cannot keep the window busy.
    void resized() override;

    int relocksLeft = 0;
    bool relockPending = false;

    MainComponent* mainComponent = nullptr;
    juce::ComponentPeer* listenedPeer = nullptr; // owned by the window base as its content

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MainWindow)
};
