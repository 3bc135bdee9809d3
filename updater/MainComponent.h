#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>

// The updater's only screen and its controller: it owns the update state,
// reads and checks the two update files at start-up and runs an update
// attempt on its own thread.
class MainComponent final : public juce::Component, public juce::AsyncUpdater, public juce::Thread
{
public:
    static constexpr int recordCount = 11;
    static constexpr int screenWidth = 420;
    static constexpr int screenHeight = 170;

    MainComponent();
    ~MainComponent() override;

    void paint(juce::Graphics& g) override;
    void resized() override;
    void handleAsyncUpdate() override;
    void run() override;

    // Update-file loaders; both look the file up beside the running program.
    int loadHidPackage(const char* fileName, const char* modelName, int& version);
    int loadLcdImage(const char* fileName, int& version);
    static std::uint16_t crc16(const std::uint8_t* data, std::size_t length);
    std::uint32_t crc32(const std::uint8_t* data, std::size_t length);
    static int hexDigitValue(char c);

    int getModelIndex() const { return modelIndex; }
    int getPackageVersion() const { return packageVersion; }
    int getHidPayloadSize() const { return hidPayloadSize; }
    int getUpdateState() const { return updateState; }

    static const juce::Colour backgroundColour;

    // Where the update files are looked up: beside the running program.
    // Tests that host the component in-process point it elsewhere; an empty
    // file restores the default.
    static void setUpdateFileDirectoryForTesting(const juce::File& directory);

private:
    enum class ReadResult
    {
        cannotOpen,
        cannotRead, // too large for the loaders' int results, no memory, or a short read
        ok
    };
    // Reads a file that lies beside the running program into memory whole.
    static ReadResult readBesideProgram(const char* fileName, juce::MemoryBlock& out);
    void validateUpdateFiles();

    juce::GlyphArrangement textLayout;

    juce::CriticalSection stateLock;
    juce::WaitableEvent replyEvent;

    std::uint32_t crcTable[256] = {};
    int crcTableReady = 0;
    int packageVersion = -1;
    std::uint16_t recordId[recordCount] = {};
    std::uint32_t recordSize[recordCount] = {};
    std::uint16_t recordCrc[recordCount] = {};
    std::uint8_t recordUpdate[recordCount] = {};
    int modelIndex = 0;
    int hidPayloadSize = 0;

    juce::WaitableEvent lcdDoneEvent;
    juce::WaitableEvent hidDoneEvent;
    int lcdResult = 0;
    juce::WaitableEvent listenEvent;
    int listenValue = 0;

    int deviceVersion = -1;
    int updateState = 0;
    int pendingState = -1;
    int errorCode = 0;
    std::uint8_t replyBuffer[1024] = {};
    double chunkPercent = 0.0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MainComponent)
};
