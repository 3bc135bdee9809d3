#pragma once

// Holding off sleep, idle suspend, shutdown and sign-out while a firmware
// update runs: a controller cut off half way through its flash is left with
// part of a firmware. What the system allows is taken, with a reason the
// system shows its user; what it does not allow (no system bus, no login
// manager, a policy that refuses) is no error: the update runs unguarded.
//
// Linux: a block-mode inhibitor lock of the login manager (logind's
// org.freedesktop.login1.Manager.Inhibit over the system bus, found as
// sd-bus finds it: $DBUS_SYSTEM_BUS_ADDRESS, else the standard socket) for
// "sleep:shutdown:idle", and one for "handle-lid-switch" where the policy
// grants it, since logind lets a closed lid suspend past a sleep lock by
// default (LidSwitchIgnoreInhibited=yes). Each lock is a file descriptor
// that holds it until it is closed. Sign-out has no lock at that level.
// Windows: every top-level window of the program declines the session's end
// (WM_QUERYENDSESSION) and names the reason (ShutdownBlockReasonCreate), a
// hidden top-level window of the guard's own does so for programs without a
// window (a console program's control handler no longer hears sign-out or
// shutdown once user32 is loaded), and the system is kept awake
// (SetThreadExecutionState with ES_SYSTEM_REQUIRED).
//
// Where the system ends the session or the process anyway (Windows:
// WM_ENDSESSION after the user chose to end it; Linux: SIGTERM or SIGHUP
// during a hold), the guard's `onForcedEnd` runs once, before the process
// goes, so that the caller can leave its record; then the end goes on as it
// would have.

#include <functional>
#include <memory>
#include <string>

namespace tav::platform
{

class SessionGuard final
{
public:
    // Takes the hold; blocks for at most a few seconds while the login
    // manager answers (Linux) or the guard's window thread starts (Windows).
    // `who` and `why` are what the system shows (UTF-8). `onForcedEnd` may
    // be empty; it is called on a thread of the guard's or the system's
    // (never the caller's), at most once, and must not take long.
    SessionGuard(const char* who, const char* why, std::function<void()> onForcedEnd = {});
    // Releases what is still held.
    ~SessionGuard();
    SessionGuard(const SessionGuard&) = delete;
    SessionGuard& operator=(const SessionGuard&) = delete;

    // Gives the hold back now; once it returns, `onForcedEnd` is not
    // running and will not be called. Harmless when repeated.
    void release();

    // Whether the system took any part of the hold.
    bool holding() const;
    // What was taken and what was not, and why, for a developer.
    const std::string& detail() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Windows: a top-level window of the program (its HWND) that the framework
// answers the session's end for; while a hold exists, it declines the end and
// shows the reason instead. Call on the window's own thread after the window
// exists; the window keeps the guard until it is destroyed. Elsewhere it does
// nothing.
void guardSessionEndFor(void* nativeWindow);

} // namespace tav::platform
