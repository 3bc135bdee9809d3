#include "tools/tavmol-emu/HidSide.h"

#include "hidformat/HidDescriptorBuilder.h"
#include "product/UsbIds.h"
#include "tools/tavmol-emu/SessionRecorder.h"
#include "tools/tavmol-emu/UpdateSession.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace tav::emu
{

struct HidSide::Controller
{
    int number = 0;
    mutable std::mutex mutex; // guards the session state below
    int sessionNumber = 0;
    std::unique_ptr<UpdateSession> session;
    std::unique_ptr<SessionRecorder> recorder;
    // Set, under the mutex, once the controller is being torn down: from
    // then on its I/O thread touches nothing of it, the presenter included.
    bool closing = false;
    // Last, so that it goes first: its I/O thread uses everything above.
    std::unique_ptr<platform::hid::EmulatedBusPresenter> presenter;
};

HidSide::HidSide(HidSideConfig config, EventSink events)
    : config_(std::move(config)), events_(std::move(events))
{
    for (int k = 1; k <= config_.count; ++k)
    {
        auto c = std::make_unique<Controller>();
        c->number = k;
        platform::hid::PresentedDevice device;
        device.port = config_.portPrefix + std::to_string(k);
        device.vendorId = usb::kVendorId;
        device.productId = usb::kTargetProductId;
        device.revision = config_.revision;
        device.interfaceNumber = 0;
        device.reportDescriptor = platform::controllerReportDescriptor();
        Controller* raw = c.get();
        c->presenter = std::make_unique<platform::hid::EmulatedBusPresenter>(
            config_.bus, std::move(device),
            [this, raw](const std::uint8_t* report, std::size_t size)
            { handle(*raw, report, size); });
        controllers_.push_back(std::move(c));
    }
}

HidSide::~HidSide()
{
    for (auto& c : controllers_)
    {
        unplug(c->number);
        {
            std::lock_guard<std::mutex> lock(c->mutex);
            c->closing = true;
        }
        // Joins the I/O thread, which may be waiting for the mutex: never
        // done while holding it. reset() makes the pointer null before the
        // presenter's destructor joins that thread, so a report it handles
        // meanwhile must not reach the presenter through it: `closing` says
        // so.
        c->presenter.reset();
    }
}

HidSide::Controller* HidSide::find(int device) const
{
    if (device < 1 || device > count())
        return nullptr;
    return controllers_[static_cast<std::size_t>(device - 1)].get();
}

bool HidSide::plug(int device, std::string* error)
{
    Controller* c = find(device);
    if (!c)
    {
        if (error)
            *error = "no device " + std::to_string(device);
        return false;
    }
    std::lock_guard<std::mutex> lock(c->mutex);
    if (c->presenter->plugged())
        return true;
    // The session is ready before the device appears, so its first report
    // (handled once this lock is released) finds it.
    auto session = std::make_unique<UpdateSession>(config_.scenario);
    if (!c->presenter->plug(error))
        return false;
    c->session = std::move(session);
    ++c->sessionNumber;
    c->recorder.reset();
    if (!config_.outDir.empty())
        c->recorder =
            std::make_unique<SessionRecorder>(config_.outDir + "/dev" + std::to_string(c->number) +
                                              "/session-" + std::to_string(c->sessionNumber));
    record(*c, false);
    return true;
}

bool HidSide::unplug(int device)
{
    Controller* c = find(device);
    if (!c)
        return false;
    std::lock_guard<std::mutex> lock(c->mutex);
    if (!c->presenter->plugged())
        return true;
    record(*c, true);
    c->presenter->unplug();
    return true;
}

bool HidSide::plugged(int device) const
{
    const Controller* c = find(device);
    return c && c->presenter->plugged();
}

std::string HidSide::path(int device) const
{
    const Controller* c = find(device);
    return c ? c->presenter->path() : std::string();
}

std::string HidSide::status(int device) const
{
    const Controller* c = find(device);
    if (!c)
        return "error no device " + std::to_string(device);
    std::lock_guard<std::mutex> lock(c->mutex);
    std::string s = "device " + std::to_string(device) + " " + c->presenter->path() +
                    (c->presenter->plugged() ? " plugged" : " unplugged") +
                    " session=" + std::to_string(c->sessionNumber);
    if (c->session)
        s += " reports=" + std::to_string(c->session->log().reports) +
             " verdict=" + (c->session->log().verdictOk() ? "ok" : "fail");
    return s;
}

void HidSide::handle(Controller& c, const std::uint8_t* report, std::size_t size)
{
    std::unique_lock<std::mutex> lock(c.mutex);
    // A report handed over after the unplug began is one in flight, which a
    // device that left drops (and whose final results are written).
    if (!c.session || c.closing || !c.presenter->plugged())
        return;
    const Reply reply = c.session->handle(report, size);
    if (reply.action == Reply::Action::unplug)
    {
        // Written before the device goes, so that whoever sees it gone
        // finds the final results.
        record(c, true);
        c.presenter->unplug();
        if (events_)
            events_("unplugged " + std::to_string(c.number) + " scenario");
        return;
    }
    // The results are on disk before the reply leaves, so a test that has
    // the reply in hand finds them there.
    record(c, false);
    if (reply.action != Reply::Action::send)
        return;
    if (reply.delayMs > 0)
    {
        // The report is taken; only its answer waits, without the lock, so
        // that status, unplug and the end go on meanwhile.
        if (events_)
            events_("delaying " + std::to_string(c.number) + " " + std::to_string(reply.delayMs));
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(reply.delayMs);
        lock.unlock();
        while (std::chrono::steady_clock::now() < until)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            lock.lock();
            const bool gone = c.closing || !c.presenter->plugged();
            lock.unlock();
            if (gone)
                return;
        }
        lock.lock();
        if (c.closing || !c.presenter->plugged())
            return;
    }
    const auto r = reply.report();
    c.presenter->sendInput(r.data(), r.size());
}

void HidSide::record(Controller& c, bool final)
{
    if (!c.recorder || !c.session)
        return;
    SessionInfo info;
    info.device = c.number;
    info.session = c.sessionNumber;
    info.path = c.presenter->path();
    info.revision = config_.revision;
    info.plugged = !final; // a final record is written as the device leaves
    c.recorder->update(info, c.session->log(), final);
}

} // namespace tav::emu
