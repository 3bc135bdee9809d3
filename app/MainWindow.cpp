#include "MainWindow.h"

#include "platform/Display.h"
#include "platform/SessionGuard.h"
#include "updater/MainComponent.h"

MainWindow::MainWindow() : juce::ResizableWindow("TAVUpdateProgram", true)
{
    mainComponent = new MainComponent();
    setContentOwned(mainComponent, true);
    centreWithSize(getWidth(), getHeight());
    setAlwaysOnTop(true);
    setVisible(true);
    setUsingNativeTitleBar(true);

    // The switch to the native title bar re-creates the native window and
    // drops the framework's own one-pixel frame, which the content had been
    // fitted inside. Fit the window to the screen's fixed size again, so the
    // client area is exactly the screen and the new native window carries the
    // fixed-size hints that keep window managers from offering to resize or
    // maximise it.
    setContentComponentSize(MainComponent::screenWidth, MainComponent::screenHeight);
    centreWithSize(getWidth(), getHeight());
    lockSize();
    if ((listenedPeer = getPeer()) != nullptr)
    {
        listenedPeer->addScaleFactorListener(this);
        // The framework quits when the session asks to end; during an
        // update this window declines instead (platform/SessionGuard.h).
        tav::platform::guardSessionEndFor(listenedPeer->getNativeHandle());
    }
}

MainWindow::~MainWindow()
{
    // The peer goes with the window base, after this; a peer that was
    // replaced in between took its listeners with it.
    if (listenedPeer != nullptr && listenedPeer == getPeer())
        listenedPeer->removeScaleFactorListener(this);
}

void MainWindow::nativeScaleFactorChanged(double)
{
    lockSize();
}

void MainWindow::resized()
{
    juce::ResizableWindow::resized();
    auto* content = getContentComponent();
    if (content == nullptr || relockPending || relocksLeft <= 0 ||
        (content->getWidth() == MainComponent::screenWidth &&
         content->getHeight() == MainComponent::screenHeight))
        return;
    // Seen under Wine at 150 %: the frame the window ends up with is settled
    // after the lock, and the client area grows by the difference. Later,
    // not from within the resize the system is delivering.
    relockPending = true;
    --relocksLeft;
    juce::MessageManager::callAsync(
        [self = juce::Component::SafePointer<MainWindow>(this)]
        {
            if (self != nullptr)
            {
                self->relockPending = false;
                self->lockSize(false);
            }
        });
}

void MainWindow::lockSize(bool fresh)
{
    if (fresh)
        relocksLeft = 4;
    if (auto* peer = getPeer())
        tav::platform::lockWindowSize(peer->getNativeHandle(), MainComponent::screenWidth,
                                      MainComponent::screenHeight, peer->getPlatformScaleFactor());
}
