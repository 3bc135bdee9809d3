#pragma once

// A directory of this test program's own for what the device library and
// the program would otherwise share with the rest of the machine:
//
//   DIR        the device library's system-wide lock (TAV_LOCK_DIR)
//   DIR/bus    the emulated HID bus (TAV_HID_BUS); with Bus::system the
//              variable is unset instead, so the real transport (hidraw,
//              under umockdev in the tests) is the one found
//   DIR/state  the user's state directory (XDG_STATE_HOME), where an update
//              attempt's line goes; made by the code that writes it
//
// so that the tests never meet a real controller, a running instance of the
// device library or the user's own attempt log. The transport reads the
// bus's location once per process, so there is one per program: a test
// environment, made before the first test and removed with everything in it
// after the last.

#include "tests/support/Environment.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tav::testing
{

class ProcessScratch final : public ::testing::Environment
{
public:
    enum class Bus
    {
        emulated,
        system,
    };

    explicit ProcessScratch(Bus bus) : bus_(bus) {}

    void SetUp() override
    {
        dir_ = std::make_unique<TempDir>("tav-scratch");
        ASSERT_FALSE(path().empty()) << "no scratch directory";
        setEnvironment("TAV_LOCK_DIR", path());
        setEnvironment("XDG_STATE_HOME", state());
        if (bus_ == Bus::system)
        {
            unsetEnvironment("TAV_HID_BUS");
            return;
        }
        ASSERT_TRUE(TempDir::makeDirectory(bus())) << bus();
        setEnvironment("TAV_HID_BUS", bus());
    }

    void TearDown() override { dir_.reset(); }

    // Empty before the first test and after the last.
    std::string path() const { return dir_ ? dir_->path() : std::string(); }
    std::string bus() const { return path() + "/bus"; }
    std::string state() const { return path() + "/state"; }

private:
    const Bus bus_;
    std::unique_ptr<TempDir> dir_;
};

// Registers this program's scratch; gtest owns it. Called at namespace scope
// (the documented alternative to a main of one's own), before main runs.
inline ProcessScratch& addProcessScratch(ProcessScratch::Bus bus = ProcessScratch::Bus::emulated)
{
    auto* scratch = new ProcessScratch(bus);
    ::testing::AddGlobalTestEnvironment(scratch);
    return *scratch;
}

} // namespace tav::testing
