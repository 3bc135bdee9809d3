// bench-window: two helpers of tools/bench/app-figures.sh.
//
//   bench-window bare
//       The baseline of the program's window figures: a JUCE program that
//       opens one empty window of the updater's size and kind (fixed client
//       area, centred, always on top, native title bar) and then does
//       nothing, on the same JUCE build as the program. Runs until it is
//       ended (SIGTERM).
//
//   bench-window wait-visible PID START_NS [TIMEOUT_MS]
//       Waits until process PID has a viewable top-level window on the
//       display, then prints "visible MS window 0xID": milliseconds from
//       START_NS (nanoseconds of CLOCK_REALTIME, as `date +%s%N` gives them
//       just before the process was started) to when the window was seen,
//       polled every millisecond. Exit code 1 on a time-out (default
//       10000 ms) or without a display.
//
// A window is the process's when its _NET_WM_PID says so, which JUCE sets on
// every window it makes; with a window manager the window sits one level
// down, in the manager's frame.

#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

namespace
{

// The updater's client area (MainComponent::screenWidth and screenHeight).
constexpr int kWidth = 420;
constexpr int kHeight = 170;

// Top-level windows are children of the root, or grandchildren in a window
// manager's frames; a manager may add one more level.
constexpr int kSearchDepth = 3;
constexpr int kDefaultTimeoutMs = 10000;

class BareWindow final : public juce::ResizableWindow
{
public:
    BareWindow() : juce::ResizableWindow("bench-window", true)
    {
        setContentOwned(new juce::Component(), false);
        setContentComponentSize(kWidth, kHeight);
        centreWithSize(getWidth(), getHeight());
        setAlwaysOnTop(true);
        setVisible(true);
        setUsingNativeTitleBar(true);
        setContentComponentSize(kWidth, kHeight);
        centreWithSize(getWidth(), getHeight());
    }
};

class BareApplication final : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override { return "bench-window"; }
    const juce::String getApplicationVersion() override { return "1"; }
    bool moreThanOneInstanceAllowed() override { return true; }
    void initialise(const juce::String&) override { window = std::make_unique<BareWindow>(); }
    void shutdown() override { window.reset(); }

private:
    std::unique_ptr<BareWindow> window;
};

juce::JUCEApplicationBase* createBareApplication()
{
    return new BareApplication();
}

long long realtimeNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

bool ownedBy(Display* display, Window window, Atom pidAtom, unsigned long pid)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) != Success)
        return false;
    bool mine = false;
    if (data != nullptr && type == XA_CARDINAL && format == 32 && count == 1)
        mine = *reinterpret_cast<unsigned long*>(data) == pid;
    if (data != nullptr)
        XFree(data);
    return mine;
}

// The first viewable window of `pid` at most `depth` levels below `parent`,
// or None.
Window findVisible(Display* display, Window parent, Atom pidAtom, unsigned long pid, int depth)
{
    Window root = None, up = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, parent, &root, &up, &children, &count) == 0)
        return None;
    Window found = None;
    for (unsigned int i = 0; i < count && found == None; ++i)
    {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display, children[i], &attributes) == 0 ||
            attributes.map_state != IsViewable)
            continue;
        if (ownedBy(display, children[i], pidAtom, pid))
            found = children[i];
        else if (depth > 1)
            found = findVisible(display, children[i], pidAtom, pid, depth - 1);
    }
    if (children != nullptr)
        XFree(children);
    return found;
}

// A window that goes while it is being looked at is no error worth dying for.
int ignoreXErrors(Display*, XErrorEvent*)
{
    return 0;
}

int waitVisible(unsigned long pid, long long startNs, int timeoutMs)
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
    {
        std::fprintf(stderr, "bench-window: no display\n");
        return 1;
    }
    XSetErrorHandler(&ignoreXErrors);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 1;
    while (std::chrono::steady_clock::now() < end)
    {
        // The atom exists once the first window has set the property.
        const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", True);
        if (pidAtom != None)
        {
            const Window window =
                findVisible(display, DefaultRootWindow(display), pidAtom, pid, kSearchDepth);
            if (window != None)
            {
                const double ms = static_cast<double>(realtimeNs() - startNs) / 1e6;
                std::printf("visible %.1f window 0x%lx\n", ms, window);
                status = 0;
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (status != 0)
        std::fprintf(stderr, "bench-window: no visible window of process %lu\n", pid);
    XCloseDisplay(display);
    return status;
}

int usage()
{
    std::fprintf(stderr, "usage: bench-window bare\n"
                         "       bench-window wait-visible PID START_NS [TIMEOUT_MS]\n");
    return 2;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc == 2 && std::strcmp(argv[1], "bare") == 0)
    {
        juce::JUCEApplicationBase::createInstance = &createBareApplication;
        return juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
    }
    if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "wait-visible") == 0)
    {
        const unsigned long pid = std::strtoul(argv[2], nullptr, 10);
        const long long startNs = std::strtoll(argv[3], nullptr, 10);
        const int timeoutMs = argc == 5 ? std::atoi(argv[4]) : kDefaultTimeoutMs;
        if (pid == 0 || startNs <= 0 || timeoutMs <= 0)
            return usage();
        return waitVisible(pid, startNs, timeoutMs);
    }
    return usage();
}
