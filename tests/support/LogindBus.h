#pragma once

// A private system bus with logind's stand-in on it (linux/logind-standin.cpp),
// for the tests of the session guard: dbus-daemon started with a config of
// its own on a socket in a temporary folder, and DBUS_SYSTEM_BUS_ADDRESS set
// to it while the object lives, so that sd-bus in this process and in the
// programs it starts finds that bus instead of the machine's. Linux only.
// available() is false, with skipReason() saying why, when dbus-daemon or
// the stand-in cannot be started.

#include "tests/support/TempDir.h"
#include "tools/common/Process.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace tav::testing
{

class LogindBus final
{
public:
    // `standIn` is the stand-in's path; empty: a bus without logind on it.
    // `standInArgs` are given to it after the bus address.
    explicit LogindBus(const std::string& standIn, std::vector<std::string> standInArgs = {})
        : dir_("tav-bus")
    {
        const std::string config = dir_.path() + "/bus.conf";
        // A bus anybody on this machine's test user may use, as the
        // system bus's own policy allows the calls the tests make.
        std::ofstream(config)
            << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)"
            << dir_.path() << R"(/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
        daemon_ = std::make_unique<tav::tools::Process>(
            std::vector<std::string>{"dbus-daemon", "--nofork", "--nopidfile",
                                     "--config-file=" + config, "--print-address=1"},
            tav::tools::Process::Input::none, tav::tools::Process::Output::pipe);
        address_ = daemon_->started() ? daemon_->line() : std::string();
        if (address_.empty())
        {
            skip_ = "dbus-daemon cannot be started (scripts/setup.sh installs dbus-daemon)";
            return;
        }
        const char* before = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        if (before != nullptr)
            before_ = std::make_unique<std::string>(before);
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
        if (standIn.empty())
            return;
        std::vector<std::string> args{standIn, address_};
        args.insert(args.end(), standInArgs.begin(), standInArgs.end());
        logind_ = std::make_unique<tav::tools::Process>(args, tav::tools::Process::Input::pipe,
                                                        tav::tools::Process::Output::pipe);
        if (!logind_->waitForLine("ready"))
            skip_ = "the logind stand-in did not start";
    }

    ~LogindBus()
    {
        if (before_)
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", before_->c_str(), 1);
        else
            ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        logind_.reset();
        daemon_.reset();
    }

    bool available() const { return skip_.empty(); }
    const std::string& skipReason() const { return skip_; }
    const std::string& address() const { return address_; }
    // The stand-in's record (see linux/logind-standin.cpp).
    tav::tools::Process& logind() { return *logind_; }

private:
    TempDir dir_;
    std::unique_ptr<tav::tools::Process> daemon_;
    std::unique_ptr<tav::tools::Process> logind_;
    std::unique_ptr<std::string> before_;
    std::string address_;
    std::string skip_;
};

} // namespace tav::testing
