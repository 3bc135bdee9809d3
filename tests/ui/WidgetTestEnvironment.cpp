// The widget tests run in one process with the framework up
// (tests/support/JuceTestMain.cpp) and the font stand-ins installed, as the
// program runs them.

#include "tests/support/UiEnvironment.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{

// The packs are chosen explicitly by the tests; the start language must not
// depend on who runs them.
class NeutralLocale final : public ::testing::Environment
{
public:
    void SetUp() override { ::setenv("LC_ALL", "C", 1); }
};

[[maybe_unused]] ::testing::Environment* const locale =
    ::testing::AddGlobalTestEnvironment(new NeutralLocale);
[[maybe_unused]] const tav::testing::UiEnvironment& uiEnvironment =
    tav::testing::addUiEnvironment();

} // namespace
