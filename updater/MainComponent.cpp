#include "MainComponent.h"

#include "updater/UpdateFiles.h"

namespace
{
juce::File updateFileDirectoryOverride;

juce::File updateFileDirectory()
{
    if (updateFileDirectoryOverride != juce::File())
        return updateFileDirectoryOverride;
    return juce::File::getSpecialLocation(juce::File::currentExecutableFile).getParentDirectory();
}
} // namespace

const juce::Colour MainComponent::backgroundColour(234, 234, 234);

void MainComponent::setUpdateFileDirectoryForTesting(const juce::File& directory)
{
    updateFileDirectoryOverride = directory;
}

MainComponent::MainComponent() : juce::Thread("MainComponent")
{
    validateUpdateFiles();
    std::fill(std::begin(replyBuffer), std::end(replyBuffer), std::uint8_t{0});
    chunkPercent = 0.0;
    setSize(screenWidth, screenHeight);
}

MainComponent::~MainComponent()
{
    // The worker may still be inside an attempt when the window goes away.
    replyEvent.signal();
    stopThread(-1);
    cancelPendingUpdate();
}

void MainComponent::paint(juce::Graphics& g)
{
    g.fillAll(backgroundColour);
    g.setColour(juce::Colours::black);
    textLayout.draw(g);
}

void MainComponent::resized() {}

void MainComponent::handleAsyncUpdate()
{
    if (updateState <= 0)
        return;
    const juce::ScopedLock lock(stateLock);
    pendingState = -1;
}

void MainComponent::run() {}

void MainComponent::validateUpdateFiles()
{
    int packageVersionRead = -1;
    int imageVersion = -1;
    const int hidResult =
        loadHidPackage(tav::kPackageFileName, tav::kModelName, packageVersionRead);
    const int imageResult = loadLcdImage(tav::kImageFileName, imageVersion);
    if (tav::validatePair(packageVersionRead, hidResult, imageVersion, imageResult))
    {
        modelIndex = 1;
        packageVersion = packageVersionRead;
        hidPayloadSize = hidResult;
    }
    else
    {
        modelIndex = 0;
        packageVersion = -1;
        hidPayloadSize = 0;
    }
}

MainComponent::ReadResult MainComponent::readBesideProgram(const char* fileName,
                                                           juce::MemoryBlock& out)
{
    const auto file = updateFileDirectory().getChildFile(fileName);
    if (!file.existsAsFile())
        return ReadResult::cannotOpen;
    std::unique_ptr<juce::FileInputStream> in(file.createInputStream());
    if (in == nullptr || in->failedToOpen())
        return ReadResult::cannotOpen;
    const auto length = in->getTotalLength();
    // The loaders report sizes as int; a larger file cannot be described.
    if (length < 0 || length > std::numeric_limits<int>::max())
        return ReadResult::cannotRead;
    try
    {
        out.setSize(static_cast<size_t>(length));
    }
    catch (const std::bad_alloc&)
    {
        return ReadResult::cannotRead;
    }
    if (in->read(out.getData(), static_cast<int>(length)) != length)
        return ReadResult::cannotRead;
    return ReadResult::ok;
}

int MainComponent::loadHidPackage(const char* fileName, const char* modelName, int& version)
{
    version = -1;
    juce::MemoryBlock data;
    switch (readBesideProgram(fileName, data))
    {
    case ReadResult::cannotOpen:
        return -1;
    case ReadResult::cannotRead:
        return 0;
    case ReadResult::ok:
        break;
    }
    return tav::checkHidPackage(static_cast<const std::uint8_t*>(data.getData()), data.getSize(),
                                modelName, version,
                                {recordId, recordUpdate, recordSize, recordCrc});
}

int MainComponent::loadLcdImage(const char* fileName, int& version)
{
    version = -1;
    juce::MemoryBlock data;
    if (readBesideProgram(fileName, data) != ReadResult::ok)
        return 0;
    return tav::checkLcdImage(static_cast<const std::uint8_t*>(data.getData()), data.getSize(),
                              version, crcTable, crcTableReady);
}

std::uint16_t MainComponent::crc16(const std::uint8_t* data, std::size_t length)
{
    return tav::crc16(data, length);
}

std::uint32_t MainComponent::crc32(const std::uint8_t* data, std::size_t length)
{
    return tav::crc32(data, length, crcTable, crcTableReady);
}

int MainComponent::hexDigitValue(char c)
{
    return tav::hexDigitValue(c);
}
