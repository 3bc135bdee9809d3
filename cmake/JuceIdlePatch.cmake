# JUCE 7.0.5 keeps an idle window busy on Linux. Two of its loops never sleep
# for long, whatever the window shows (JUCE issue #526, still open upstream):
#  - the window's peer ticks a timer at the display's refresh rate (100 Hz
#    where the display gives none, as under Xvfb) for as long as the window
#    exists, only to look for repaints that nobody asked for;
#  - the top-level window manager asks every 1.7 s which window is active,
#    although focus changes arrive as events;
#  - the timer thread wakes at least every 100 ms, even when no timer is due
#    for seconds or none runs at all, only to keep the approximate
#    millisecond counter within the 100 ms that its documentation promises.
# Each tick wakes the timer thread and mostly the message thread too: about a
# thousand context switches a second for a window that shows nothing new,
# which keeps a laptop's cores from their idle states.
#
# The module unity files concerned are compiled from copies in the build tree
# in which the files below are patched; every other file still comes from the
# installed JUCE (each copy's source-local include path falls back to the
# module's own folder). Each replacement must match the installed text
# exactly once, so a JUCE that differs fails the configure step instead of
# building unpatched.
#
# What the patches change:
#  - the approximate millisecond counter reads the clock (a vDSO call on
#    Linux, as cheap as the atomic it read before), so it is always current
#    and nothing has to poll to keep it so;
#  - the timer thread then sleeps until its first timer is due, or until a
#    timer is added when there is none (adding or restarting a timer
#    notifies the thread, so none is late, and brings every countdown up to
#    date first, so none is early);
#  - the top-level window manager stops re-checking which window is active
#    once its back-off reaches its longest step (1731 ms); on X11 every focus
#    change of a window of ours comes as an event that starts the check anew;
#  - the message loop, when it may block, waits first and dispatches what the
#    wait found; it used to ask again with a zero time-out before dispatching
#    and once more after it, three polls for every message that woke it;
#  - the peer's refresh timer starts on a repaint request and stops once
#    nothing is left to paint, no paint is in flight, the back buffer has been
#    released (JUCE releases it 3 s after its last use) and no VBlankAttachment
#    listens; a VBlankAttachment that attaches starts it again. While only
#    the buffer is left, it ticks once, when the buffer is due to go, rather
#    than at the display rate for those 3 s after every paint;
#  - a back buffer that is made again after JUCE released it does not send
#    the window's bounds again, as the first one after the window's creation
#    does (the window manager's answer closed an open popup menu).
#
# One more, not about idling (Windows): the application's single-instance
# lock lives in the session's own namespace ("Local\\") instead of the
# machine's ("Global\\"), so that there is one updater per user session. In
# the global namespace an updater in another session of the same user held
# the lock, a start here broadcast its command line to the windows of its own
# desktop, where nobody listens, and ended with code 0 and no window; another
# user's start could not open the lock at all and only got a window through
# JUCE's fallback to the local namespace. The hand-over to a running instance
# reaches the windows of the caller's desktop only, which is the session's.

function(_tav_juce_replace content_var file old new)
  string(FIND "${${content_var}}" "${old}" first)
  string(FIND "${${content_var}}" "${old}" last REVERSE)
  if(first EQUAL -1 OR NOT first EQUAL last)
    message(FATAL_ERROR "JuceIdlePatch: ${file} is not the JUCE 7.0.5 text this patch "
                        "expects; check the patch against the installed JUCE")
  endif()
  string(REPLACE "${old}" "${new}" patched "${${content_var}}")
  set(${content_var} "${patched}" PARENT_SCOPE)
endfunction()

# Copies MODULE's unity file and the listed files (paths inside the module)
# into the build tree, applies the replacements that _tav_juce_patch_<name>
# makes to each, and makes the module's target compile the copy.
function(_tav_juce_patch_module module)
  get_target_property(sources ${module} INTERFACE_SOURCES)
  list(FILTER sources INCLUDE REGEX "/${module}\\.cpp$")
  list(LENGTH sources count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "JuceIdlePatch: no unity source for ${module}")
  endif()
  get_filename_component(module_dir "${sources}" DIRECTORY)
  set(copy_dir "${CMAKE_BINARY_DIR}/juce-idle-patch/${module}")
  # The unity copy names the patch it was made with: the compiler's list of
  # included files only knows the files a build has seen, so a file that this
  # patch starts to replace would otherwise not rebuild the module.
  file(READ "${sources}" unity)
  file(SHA256 "${CMAKE_CURRENT_FUNCTION_LIST_FILE}" patch_hash)
  file(WRITE "${copy_dir}/${module}.cpp.new"
       "// Made by cmake/JuceIdlePatch.cmake ${patch_hash}: ${ARGN}\n${unity}")
  configure_file("${copy_dir}/${module}.cpp.new" "${copy_dir}/${module}.cpp" COPYONLY)
  foreach(relative IN LISTS ARGN)
    set(original "${module_dir}/${relative}")
    file(READ "${original}" content)
    string(MAKE_C_IDENTIFIER "${relative}" patch_name)
    cmake_language(CALL _tav_juce_patch_${patch_name} content "${original}")
    # Written only when the text changes, so a configure run alone does not
    # rebuild the module.
    file(WRITE "${copy_dir}/${relative}.new" "${content}")
    configure_file("${copy_dir}/${relative}.new" "${copy_dir}/${relative}" COPYONLY)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${original}")
  endforeach()
  set_source_files_properties("${copy_dir}/${module}.cpp" PROPERTIES INCLUDE_DIRECTORIES
                                                                    "${module_dir}")
  set_property(TARGET ${module} PROPERTY INTERFACE_SOURCES "${copy_dir}/${module}.cpp")
endfunction()

function(_tav_juce_patch_time_juce_Time_cpp content_var file)
  _tav_juce_replace(${content_var} "${file}"
    [==[    auto t = TimeHelpers::lastMSCounterValue.get();
    return t == 0 ? getMillisecondCounter() : t;]==]
    [==[    // (TAV patch) Always current, so that no thread has to poll to keep it
    // so; on Linux the clock is read without a system call.
    return getMillisecondCounter();]==])
  set(${content_var} "${${content_var}}" PARENT_SCOPE)
endfunction()

function(_tav_juce_patch_timers_juce_Timer_cpp content_var file)
  _tav_juce_replace(${content_var} "${file}"
    [==[            wait (jlimit (1, 100, timeUntilFirstTimer));]==]
    [==[            // (TAV patch) Sleep until the first timer is due, or, with no
            // timer at all, until addTimer() notifies this thread.
            wait (hasNoTimers() ? -1 : jmax (1, timeUntilFirstTimer));]==])
  # The countdowns are brought up to date whenever a timer is added or
  # restarted, not only by the thread's own loop. The loop used to subtract
  # all the time since its last pass from every countdown, also from that of
  # a timer added in between: harmless while the thread woke every 100 ms,
  # but once it sleeps for seconds, a timer started after a rest fired at
  # once. The popup menu's own timer then judged the mouse button of the
  # click that had opened it before the menu had the focus, and closed the
  # menu again: after a rest, the first click on the language box did nothing.
  _tav_juce_replace(${content_var} "${file}"
    [==[        auto lastTime = Time::getMillisecondCounter();
        ReferenceCountedObjectPtr<CallTimersMessage> messageToSend (new CallTimersMessage());

        while (! threadShouldExit())
        {
            auto now = Time::getMillisecondCounter();
            auto elapsed = (int) (now >= lastTime ? (now - lastTime)
                                                  : (std::numeric_limits<uint32>::max() - (lastTime - now)));
            lastTime = now;

            auto timeUntilFirstTimer = getTimeUntilFirstTimer (elapsed);]==]
    [==[        ReferenceCountedObjectPtr<CallTimersMessage> messageToSend (new CallTimersMessage());

        while (! threadShouldExit())
        {
            // (TAV patch) The countdowns count from when they were last
            // brought up to date, which adding a timer does too.
            auto timeUntilFirstTimer = getTimeUntilFirstTimer();]==])
  _tav_juce_replace(${content_var} "${file}"
    [==[        timers.push_back ({ t, t->timerPeriodMs });]==]
    [==[        // (TAV patch) The time that passed before this timer came does
        // not count against it.
        advanceCountdowns();
        timers.push_back ({ t, t->timerPeriodMs });]==])
  _tav_juce_replace(${content_var} "${file}"
    [==[        auto lastCountdown = timers[pos].countdownMs;]==]
    [==[        advanceCountdowns(); // (TAV patch) as in addTimer()
        auto lastCountdown = timers[pos].countdownMs;]==])
  _tav_juce_replace(${content_var} "${file}"
    [==[    int getTimeUntilFirstTimer (int numMillisecsElapsed)
    {
        const LockType::ScopedLockType sl (lock);

        if (timers.empty())
            return 1000;

        for (auto& t : timers)
            t.countdownMs -= numMillisecsElapsed;

        return timers.front().countdownMs;
    }]==]
    [==[    bool hasNoTimers()
    {
        const LockType::ScopedLockType sl (lock);
        return timers.empty();
    }

    // (TAV patch) Takes the time since the countdowns were last brought up
    // to date off every countdown; called with the lock held. The unsigned
    // difference is right across the counter's wrap.
    void advanceCountdowns()
    {
        const auto now = Time::getMillisecondCounter();
        const auto elapsed = (int) (now - countdownsTime);
        countdownsTime = now;

        for (auto& t : timers)
            t.countdownMs -= elapsed;
    }

    int getTimeUntilFirstTimer()
    {
        const LockType::ScopedLockType sl (lock);
        advanceCountdowns();

        if (timers.empty())
            return 1000;

        return timers.front().countdownMs;
    }]==])
  _tav_juce_replace(${content_var} "${file}"
    [==[    std::vector<TimerCountdown> timers;]==]
    [==[    std::vector<TimerCountdown> timers;
    uint32 countdownsTime = Time::getMillisecondCounter(); // (TAV patch) guarded by lock]==])
  set(${content_var} "${${content_var}}" PARENT_SCOPE)
endfunction()

function(_tav_juce_patch_native_juce_linux_Messaging_cpp content_var file)
  _tav_juce_replace(${content_var} "${file}"
    [==[        const ScopedLock sl (lock);
        return poll (pfds.data(), static_cast<nfds_t> (pfds.size()), timeoutMs) != 0;]==]
    [==[        const ScopedLock sl (lock);
        const auto result = poll (pfds.data(), static_cast<nfds_t> (pfds.size()), timeoutMs);
        // (TAV patch) The descriptors a wait found ready are dispatched as
        // they are, without polling for them again.
        readyAfterWait = timeoutMs != 0 && result > 0;
        return result != 0;]==])
  _tav_juce_replace(${content_var} "${file}"
    [==[        if (! sleepUntilNextEvent (0))
            return;]==]
    [==[        if (! std::exchange (readyAfterWait, false) && ! sleepUntilNextEvent (0))
            return;]==])
  _tav_juce_replace(${content_var} "${file}"
    [==[    std::vector<pollfd> pfds;

    ListenerList<LinuxEventLoopInternal::Listener> listeners;]==]
    [==[    std::vector<pollfd> pfds;
    bool readyAfterWait = false; // (TAV patch) pfds' revents come from a wait

    ListenerList<LinuxEventLoopInternal::Listener> listeners;]==])
  _tav_juce_replace(${content_var} "${file}"
    [==[            if (runLoop->dispatchPendingEvents())
                break;

            if (returnIfNoPendingMessages)
                return false;

            runLoop->sleepUntilNextEvent (2000);]==]
    [==[            // (TAV patch) A loop that may block waits first: a message
            // that wakes it costs one poll, not three.
            if (returnIfNoPendingMessages)
                return runLoop->dispatchPendingEvents();

            if (runLoop->sleepUntilNextEvent (2000) && runLoop->dispatchPendingEvents())
                break;]==])
  set(${content_var} "${${content_var}}" PARENT_SCOPE)
endfunction()

function(_tav_juce_patch_native_juce_linux_Windowing_cpp content_var file)
  _tav_juce_replace(${content_var} "${file}"
    [==[        if (repainter != nullptr)
            repainter->repaint (area.getIntersection (bounds.withZeroOrigin()));
    }]==]
    [==[        if (repainter != nullptr)
            repainter->repaint (area.getIntersection (bounds.withZeroOrigin()));

        // (TAV patch) The refresh timer sleeps while nothing is to be painted,
        // or ticks only to let go of the back buffer.
        if (waitingForImageRelease || ! vBlankManager.isTimerRunning())
        {
            waitingForImageRelease = false;
            updateVBlankTimer();
        }
    }]==])
  _tav_juce_replace(${content_var} "${file}"
    [==[        if (repainter != nullptr)
            repainter->dispatchDeferredRepaints();
    }]==]
    [==[        if (repainter != nullptr)
            repainter->dispatchDeferredRepaints();

        // (TAV patch) Nothing to paint, nothing in flight, no buffer to let go
        // of and nobody who wants the ticks: stop until the next repaint.
        // With only the buffer left, tick once, when it is due to go.
        waitingForImageRelease = false;
        if (vBlankListeners.isEmpty() && (repainter == nullptr || repainter->isIdle()))
        {
            vBlankManager.stopTimer();
        }
        else if (vBlankListeners.isEmpty() && repainter->hasNothingToPaint())
        {
            waitingForImageRelease = true;
            vBlankManager.startTimer (jmax (1, repainter->msUntilImageRelease()));
        }
    }]==])
  _tav_juce_replace(${content_var} "${file}"
    [==[    LinuxVBlankManager vBlankManager { [this]() { onVBlank(); } };]==]
    [==[    LinuxVBlankManager vBlankManager { [this]() { onVBlank(); } };
    bool waitingForImageRelease = false; // (TAV patch) the timer ticks only for that]==])
  _tav_juce_replace(${content_var} "${file}"
    [==[        void repaint (Rectangle<int> area)
        {
            regionsNeedingRepaint.add (area * peer.currentScaleFactor);
        }]==]
    [==[        void repaint (Rectangle<int> area)
        {
            regionsNeedingRepaint.add (area * peer.currentScaleFactor);
        }

        bool hasNothingToPaint() const
        {
            return regionsNeedingRepaint.isEmpty()
                    && XWindowSystem::getInstance()->getNumPaintsPendingForWindow (peer.windowH) == 0;
        }

        bool isIdle() const
        {
            return hasNothingToPaint() && image.isNull();
        }

        // Until dispatchDeferredRepaints() lets go of the back buffer.
        int msUntilImageRelease() const
        {
            return (int) (lastTimeImageUsed + 3001 - Time::getApproximateMillisecondCounter());
        }]==])
  # A back buffer made again after it was let go of is no new window. The
  # framework took every null buffer for one and sent the window's bounds
  # again; a window manager answers that with a ConfigureNotify, which the
  # framework takes for a drag of the title bar and so closes any popup menu.
  # The first click after 3 s without a paint opened the language list only
  # for it to close at once.
  _tav_juce_replace(${content_var} "${file}"
    [==[                    if (wasImageNull)
                    {]==]
    [==[                    // (TAV patch) Only the first buffer follows the
                    // window's creation; one made again after a rest does not.
                    if (wasImageNull && firstImage)
                    {]==])
  _tav_juce_replace(${content_var} "${file}"
    [==[                    image = XWindowSystem::getInstance()->createImage (isSemiTransparentWindow,
                                                                       totalArea.getWidth(), totalArea.getHeight(),
                                                                       useARGBImagesForRendering);]==]
    [==[                    image = XWindowSystem::getInstance()->createImage (isSemiTransparentWindow,
                                                                       totalArea.getWidth(), totalArea.getHeight(),
                                                                       useARGBImagesForRendering);
                    const auto firstImage = ! std::exchange (madeFirstImage, true);]==])
  _tav_juce_replace(${content_var} "${file}"
    [==[        uint32 lastTimeImageUsed = 0;]==]
    [==[        uint32 lastTimeImageUsed = 0;
        bool madeFirstImage = false; // (TAV patch)]==])
  set(${content_var} "${${content_var}}" PARENT_SCOPE)
endfunction()

function(_tav_juce_patch_windows_juce_TopLevelWindow_cpp content_var file)
  _tav_juce_replace(${content_var} "${file}"
    [==[        startTimer (jmin (1731, getTimerInterval() * 2));]==]
    [==[        // (TAV patch) The back-off ends in a stop rather than in a poll for
        // ever: focus changes start it again (checkFocusAsync).
        if (getTimerInterval() >= 1731)
            stopTimer();
        else
            startTimer (jmin (1731, getTimerInterval() * 2));]==])
  set(${content_var} "${${content_var}}" PARENT_SCOPE)
endfunction()

function(_tav_juce_patch_windows_juce_VBlankAttachement_cpp content_var file)
  _tav_juce_replace(${content_var} "${file}"
    [==[            peer->addVBlankListener (this);]==]
    [==[            peer->addVBlankListener (this);
            // (TAV patch) An empty repaint wakes a refresh timer that sleeps.
            peer->repaint ({});]==])
  set(${content_var} "${${content_var}}" PARENT_SCOPE)
endfunction()

# On Windows JUCE 7.0.5 holds every repaint of a window until the vertical
# blank of the window's monitor, which a thread per DXGI output waits for.
# Where no output belongs to the monitor, or the output cannot wait (a display
# driver without it, a remote or virtual display, Wine on an X server), the
# repaints stay pending for ever: the window shows its first frame and never
# changes again. The patch lets such a thread give up (instead of retrying a
# thousand times a second), flushes what is pending, and has a window that no
# working thread paces invalidate its repaints at once, as Windows programs
# always have (WM_PAINT coalesces them).
function(_tav_juce_patch_native_juce_win32_Windowing_cpp content_var file)
  _tav_juce_replace(${content_var} "${file}"
    [==[            if (output->WaitForVBlank() == S_OK)
                triggerAsyncUpdate();
            else
                Thread::sleep (1);]==]
    [==[            if (output->WaitForVBlank() == S_OK)
            {
                triggerAsyncUpdate();
            }
            else
            {
                // (TAV patch) No vertical blank to wait for: give up, and
                // flush what the listeners hold.
                failed = true;
                triggerAsyncUpdate();
                return;
            }]==])
  _tav_juce_replace(${content_var} "${file}"
    [==[    HMONITOR getMonitor() const noexcept { return monitor; }]==]
    [==[    HMONITOR getMonitor() const noexcept { return monitor; }

    // (TAV patch) True once the output could not wait for a vertical blank.
    bool hasFailed() const noexcept { return failed; }]==])
  _tav_juce_replace(${content_var} "${file}"
    [==[    ComSmartPtr<IDXGIOutput> output;
    HMONITOR monitor = nullptr;
    std::vector<std::reference_wrapper<VBlankListener>> listeners;]==]
    [==[    ComSmartPtr<IDXGIOutput> output;
    HMONITOR monitor = nullptr;
    std::vector<std::reference_wrapper<VBlankListener>> listeners;
    std::atomic<bool> failed { false };]==])
  _tav_juce_replace(${content_var} "${file}"
    [==[    JUCE_DECLARE_SINGLETON_SINGLETHREADED (VBlankDispatcher, false)]==]
    [==[    // (TAV patch) Whether a working thread calls the listener on vertical
    // blanks. Message thread only, like every other member.
    bool paces (const VBlankListener& listener) const
    {
        return std::any_of (threads.cbegin(), threads.cend(), [&listener] (const auto& thread)
        {
            return thread->hasListener (listener) && ! thread->hasFailed();
        });
    }

    JUCE_DECLARE_SINGLETON_SINGLETHREADED (VBlankDispatcher, false)]==])
  _tav_juce_replace(${content_var} "${file}"
    [==[        deferredRepaints.add ((area.toDouble() * getPlatformScaleFactor()).getSmallestIntegerContainer());
    }]==]
    [==[        deferredRepaints.add ((area.toDouble() * getPlatformScaleFactor()).getSmallestIntegerContainer());

        // (TAV patch) Without vertical blanks to pace it, invalidate now. The
        // dispatcher is not made here: one that is gone (at shutdown) paces
        // nothing, and making one asks DXGI, which may not be there.
        auto* dispatcher = VBlankDispatcher::getInstanceWithoutCreating();
        if (dispatcher == nullptr || ! dispatcher->paces (*this))
            dispatchDeferredRepaints();
    }]==])
  set(${content_var} "${${content_var}}" PARENT_SCOPE)
endfunction()

function(_tav_juce_patch_native_juce_win32_Threads_cpp content_var file)
  _tav_juce_replace(${content_var} "${file}"
    [==[        handle = CreateMutexW (nullptr, TRUE, ("Global\\" + nameIn).toWideCharPointer());

        // Not 100% sure why a global mutex sometimes can't be allocated, but if it fails, fall back to
        // a local one. (A local one also sometimes fails on other machines so neither type appears to be
        // universally reliable)
        if (handle == nullptr)
            handle = CreateMutexW (nullptr, TRUE, ("Local\\" + nameIn).toWideCharPointer());]==]
    [==[        // (TAV patch) One holder per user session: the session's namespace.
        handle = CreateMutexW (nullptr, TRUE, ("Local\\" + nameIn).toWideCharPointer());]==])
  set(${content_var} "${${content_var}}" PARENT_SCOPE)
endfunction()

_tav_juce_patch_module(juce_core time/juce_Time.cpp native/juce_win32_Threads.cpp)
_tav_juce_patch_module(juce_events timers/juce_Timer.cpp native/juce_linux_Messaging.cpp)
_tav_juce_patch_module(juce_gui_basics native/juce_linux_Windowing.cpp
                       native/juce_win32_Windowing.cpp windows/juce_TopLevelWindow.cpp
                       windows/juce_VBlankAttachement.cpp)
