#include "ui/TxtLoader.h"

#include "platform/Locale.h"

#include <cstdio>
#include <memory>

namespace
{

std::unique_ptr<TxtLoader> instance;

bool inRange(int index, int count)
{
    // Compared unsigned, so negative indices fall out as well.
    return static_cast<unsigned>(index) < static_cast<unsigned>(count);
}

} // namespace

TxtLoader* TxtLoader::getInstance()
{
    if (instance == nullptr)
    {
        // Registered before the language is picked: on Windows the locale
        // enumeration calls back into code that only reaches the loader
        // through getInstance().
        instance.reset(new TxtLoader());
        instance->setLanguage(instance->detectLanguage());
    }
    return instance.get();
}

void TxtLoader::deleteInstance()
{
    instance.reset();
}

TxtLoader::TxtLoader()
{
    const auto& common = tav::lang::commonFile;
    loadSection(common.bytes, common.size, tav::lang::Section::fontWin, fontNames, languageCount);
    loadSection(common.bytes, common.size, tav::lang::Section::lang, languageNames, languageCount);
}

TxtLoader::~TxtLoader() = default;

const juce::String& TxtLoader::getText(int index) const
{
    return inRange(index, messageCount) ? texts[index] : emptyText;
}

const juce::String& TxtLoader::getLanguageName(int index) const
{
    return inRange(index, languageCount) ? languageNames[index] : emptyText;
}

const juce::String& TxtLoader::getFontName(int index) const
{
    return inRange(index, languageCount) ? fontNames[index] : emptyText;
}

const juce::String& TxtLoader::getCurrentFontName() const
{
    return getFontName(currentLanguage);
}

void TxtLoader::setLanguage(int index)
{
    if (index == currentLanguage || !inRange(index, languageCount))
        return;
    currentLanguage = index;
    const auto& pack = tav::lang::languagePacks[index];
    loadSection(pack.bytes, pack.size, tav::lang::Section::str, texts, messageCount);
}

void TxtLoader::loadSection(const void* data, std::size_t size, tav::lang::Section section,
                            juce::String* out, int maxCount)
{
    if (maxCount <= 0)
        return;
    std::vector<std::string> entries(static_cast<std::size_t>(maxCount));
    const std::size_t stored = tav::lang::loadSection(static_cast<const unsigned char*>(data), size,
                                                      section, entries.data(), entries.size());
    for (std::size_t i = 0; i < stored; ++i)
        out[i] = juce::String::fromUTF8(entries[i].data(), static_cast<int>(entries[i].size()));
}

std::string TxtLoader::readQuoted(const char* line)
{
    return line != nullptr ? tav::lang::readQuoted(line) : std::string();
}

int TxtLoader::chooseLanguage(const std::vector<std::string>& installedLocaleIds,
                              std::uint16_t userLangId, bool (&installed)[languageCount])
{
    const auto& ids = tav::lang::languageIds;
    installed[0] = true;
    for (int i = 1; i < languageCount; ++i)
        installed[i] = false;

    // One locale can mark several languages: both Chinese packs share the
    // low byte 0x04.
    for (const std::string& locale : installedLocaleIds)
    {
        if (locale.size() < 2)
            continue;
        const juce::String tail(locale.substr(locale.size() - 2));
        for (int i = 1; i < languageCount; ++i)
        {
            char lowByte[3];
            std::snprintf(lowByte, sizeof lowByte, "%02x", static_cast<unsigned>(ids[i] & 0xFF));
            if (tail.equalsIgnoreCase(lowByte))
                installed[i] = true;
        }
    }

    const int primary = userLangId & 0xFF;
    if (primary == 0x04)
    {
        // Chinese is told apart by the whole identifier: mainland China gets
        // Simplified; Taiwan, Hong Kong, Macao and the Traditional neutral get
        // Traditional. Singapore writes Simplified Chinese but has always been
        // in the Traditional group here, and users of it may rely on that.
        // Any other Chinese identifier gets English.
        switch (userLangId)
        {
        case 0x0804:
            return installed[8] ? 8 : 0;
        case 0x0404:
        case 0x0C04:
        case 0x1404:
        case 0x1004:
        case 0x7C04:
            return installed[9] ? 9 : 0;
        default:
            return 0;
        }
    }
    for (int i = 0; i < languageCount; ++i)
        if ((ids[i] & 0xFF) == primary)
            return installed[i] ? i : 0;
    return 0;
}

int TxtLoader::detectLanguage()
{
    return chooseLanguage(tav::platform::installedLocaleIds(), tav::platform::userDefaultLangId(),
                          installed);
}
