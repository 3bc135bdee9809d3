// The main of every test program that needs the framework up: gtest's
// command line, then all tests with the framework initialised, on this
// thread, which is the message thread. What a program needs around its tests
// beyond that (a private scratch, the font stand-ins, a fixed locale) it
// registers as a gtest environment at namespace scope; environments are set
// up before the first test and torn down after the last, while the
// framework is still up.

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    const juce::ScopedJuceInitialiser_GUI framework;
    return RUN_ALL_TESTS();
}
