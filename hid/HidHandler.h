#pragma once

// How the HID client's events reach the updater screen. The events carry
// nothing: the receiver reads what it needs from the HidCtrl that raised
// them. All three are called on the message thread.
class HidHandler
{
public:
    // The controller in use has gone and no other one took its place.
    virtual void deviceRemoved() = 0;
    // A controller is in use (new, or in place of one that left); its
    // firmware version is known.
    virtual void deviceArrived() = 0;
    // An input report of the controller in use is in the client's buffer.
    virtual void reportReceived() = 0;

protected:
    // Handlers are never deleted through this interface.
    ~HidHandler() = default;
};
