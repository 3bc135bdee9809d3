#include "ui/FontSubstitution.h"
#include "ui/ImageLoader.h"
#include "ui/TxtLoader.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <cstdlib>

// The widget tests run in one process with the framework up and the font
// stand-ins installed, as the program runs them.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The packs are chosen explicitly by the tests; the start language must
    // not depend on who runs them.
    ::setenv("LC_ALL", "C", 1);

    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI framework;
        tav::fonts::ScopedFontSubstitution fonts;
        result = RUN_ALL_TESTS();
        ImageLoader::deleteInstance();
        TxtLoader::deleteInstance();
    }
    return result;
}
