#pragma once

// What the program sets up around its window, for test programs that host
// its components (under JuceTestMain.cpp): the screen's fonts set up, as
// the program installs them at its start, and, after the last test, the
// process-wide language and image loaders deleted, as the window's owner
// deletes them, while the framework they draw with is still up.

#include "ui/ImageLoader.h"
#include "ui/ScreenFonts.h"
#include "ui/TxtLoader.h"

#include <gtest/gtest.h>

#include <memory>

namespace tav::testing
{

class UiEnvironment final : public ::testing::Environment
{
public:
    void SetUp() override { fonts_ = std::make_unique<tav::fonts::ScreenFonts>(); }

    void TearDown() override
    {
        ImageLoader::deleteInstance();
        TxtLoader::deleteInstance();
        fonts_.reset();
    }

private:
    std::unique_ptr<tav::fonts::ScreenFonts> fonts_;
};

// Registers it for this program; gtest owns it. Called at namespace scope,
// after whatever must be set up before it.
inline UiEnvironment& addUiEnvironment()
{
    auto* ui = new UiEnvironment;
    ::testing::AddGlobalTestEnvironment(ui);
    return *ui;
}

} // namespace tav::testing
