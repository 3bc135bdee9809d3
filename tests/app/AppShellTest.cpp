// The window and the start-up checks of MainComponent, hosted in-process.

#include "app/Application.h"
#include "app/MainWindow.h"
#include "tests/support/TempDir.h"
#include "ui/TxtLoader.h"
#include "updater/MainComponent.h"
#include "updater/UpdateFileWriter.h"

#include <gtest/gtest.h>

#include <fstream>

namespace
{

void writeFile(const juce::File& file, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(file.getFullPathName().toStdString(), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

tav::PackageSpec samplePackage()
{
    tav::PackageSpec spec;
    for (int i = 0; i < tav::kRecordCount; ++i)
    {
        spec.records[static_cast<size_t>(i)].id = {'0', '0', '1', static_cast<char>('0' + i % 10)};
        spec.records[static_cast<size_t>(i)].data.assign(static_cast<size_t>(100 + i * 37),
                                                         static_cast<std::uint8_t>(i * 13));
    }
    return spec;
}

tav::ImageSpec sampleImage()
{
    tav::ImageSpec spec;
    spec.image.assign(5000, 0x5a);
    return spec;
}

class UpdateFilesAtStartup : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.path().empty());
        MainComponent::setUpdateFileDirectoryForTesting(folder());
    }
    void TearDown() override { MainComponent::setUpdateFileDirectoryForTesting({}); }

    juce::File folder() const { return juce::File(dir.path()); }
    juce::File package() const { return folder().getChildFile("TAV-MOL_UP.upd"); }
    juce::File image() const { return folder().getChildFile("TAVMOL.UPD"); }

    tav::testing::TempDir dir{"tav-files"};
};

TEST_F(UpdateFilesAtStartup, ValidPairIsKeptWithItsVersionAndPayloadSize)
{
    const auto spec = samplePackage();
    const auto bytes = tav::buildHidPackage(spec);
    writeFile(package(), bytes);
    writeFile(image(), tav::buildLcdImage(sampleImage()));

    MainComponent screen;
    EXPECT_EQ(screen.getModelIndex(), 1);
    EXPECT_EQ(screen.getPackageVersion(), 105);
    EXPECT_EQ(screen.getHidPayloadSize(), static_cast<int>(bytes.size()) - 454);
    EXPECT_EQ(screen.getWidth(), 420);
    EXPECT_EQ(screen.getHeight(), 170);
}

TEST_F(UpdateFilesAtStartup, AnyBadOrMissingFileMakesThePairUnusable)
{
    const auto goodPackage = tav::buildHidPackage(samplePackage());
    const auto goodImage = tav::buildLcdImage(sampleImage());
    auto zeroVersion = samplePackage();
    zeroVersion.version = {'0', '0', '0'};
    auto badCrc = goodPackage;
    badCrc[tav::kPackageHeaderSize + tav::kRecordHeaderSize] ^= 0xff;
    auto badImage = goodImage;
    badImage[10] ^= 1;

    struct Case
    {
        const char* what;
        const std::vector<std::uint8_t>* package;
        const std::vector<std::uint8_t>* image;
    };
    const auto zeroVersionBytes = tav::buildHidPackage(zeroVersion);
    const Case cases[] = {
        {"package only", &goodPackage, nullptr},
        {"image only", nullptr, &goodImage},
        {"neither", nullptr, nullptr},
        {"package version 000", &zeroVersionBytes, &goodImage},
        {"record CRC", &badCrc, &goodImage},
        {"image CRC", &goodPackage, &badImage},
    };
    for (const auto& c : cases)
    {
        package().deleteFile();
        image().deleteFile();
        if (c.package)
            writeFile(package(), *c.package);
        if (c.image)
            writeFile(image(), *c.image);
        MainComponent screen;
        EXPECT_EQ(screen.getModelIndex(), 0) << c.what;
        EXPECT_EQ(screen.getPackageVersion(), -1) << c.what;
        EXPECT_EQ(screen.getHidPayloadSize(), 0) << c.what;
    }
}

TEST_F(UpdateFilesAtStartup, LoadersTellAMissingPackageFromABadOne)
{
    MainComponent screen;
    int version = 7;
    EXPECT_EQ(screen.loadHidPackage("TAV-MOL_UP.upd", "TAV-MOL", version), -1);
    EXPECT_EQ(version, -1);
    writeFile(package(), {1, 2, 3});
    EXPECT_EQ(screen.loadHidPackage("TAV-MOL_UP.upd", "TAV-MOL", version), 0);
    version = 7;
    EXPECT_EQ(screen.loadLcdImage("TAVMOL.UPD", version), 0);
    EXPECT_EQ(version, -1);
}

TEST_F(UpdateFilesAtStartup, ChecksumsMatchTheirCheckValues)
{
    MainComponent screen;
    const auto* digits = reinterpret_cast<const std::uint8_t*>("123456789");
    EXPECT_EQ(MainComponent::crc16(digits, 9), 0x31C3);
    EXPECT_EQ(screen.crc32(digits, 9), 0xCBF43926u);
    EXPECT_EQ(screen.crc32(digits, 9), 0xCBF43926u); // from the kept table
    EXPECT_EQ(MainComponent::hexDigitValue('F'), 15);
    EXPECT_EQ(MainComponent::hexDigitValue('g'), 0);
}

TEST(MainWindowTest, FixedAlwaysOnTopWindowWithoutTitleBarButtons)
{
    MainWindow window;
    // Created as "TAVUpdateProgram", then named by the screen in its language.
    EXPECT_EQ(window.getName(), TxtLoader::getInstance()->getText(3));
    ASSERT_NE(window.getMainComponent(), nullptr);
    EXPECT_EQ(window.getContentComponent(), window.getMainComponent());
    EXPECT_EQ(window.getContentComponent()->getWidth(), 420);
    EXPECT_EQ(window.getContentComponent()->getHeight(), 170);
    EXPECT_TRUE(window.isAlwaysOnTop());
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(window.isUsingNativeTitleBar());
    EXPECT_FALSE(window.isResizable());

    ASSERT_NE(window.getPeer(), nullptr);
    const int flags = window.getPeer()->getStyleFlags();
    EXPECT_EQ(flags & juce::ComponentPeer::windowHasCloseButton, 0);
    EXPECT_EQ(flags & juce::ComponentPeer::windowHasMinimiseButton, 0);
    EXPECT_EQ(flags & juce::ComponentPeer::windowHasMaximiseButton, 0);
    EXPECT_EQ(flags & juce::ComponentPeer::windowIsResizable, 0);
    EXPECT_NE(flags & juce::ComponentPeer::windowHasTitleBar, 0);
    EXPECT_NE(flags & juce::ComponentPeer::windowAppearsOnTaskbar, 0);

    const auto display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
    ASSERT_NE(display, nullptr);
    const auto centre = display->userArea.getCentre();
    EXPECT_NEAR(window.getBounds().getCentreX(), centre.x, 2);
    EXPECT_NEAR(window.getBounds().getCentreY(), centre.y, 2);

    // A close request from the window manager is ignored.
    window.userTriedToCloseWindow();
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(window.isOnDesktop());
}

TEST(ApplicationTest, NameAndVersion)
{
    Application app;
    EXPECT_EQ(app.getApplicationName(), "TAVUpdateProgram");
    EXPECT_EQ(app.getApplicationVersion(), "0.0.0.1");
}

} // namespace
