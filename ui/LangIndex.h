#pragma once

// Names for the numbers the language packs are read by: the index of each
// message in a pack's table and the index of each language. The values are
// the packs' own order and never change.
namespace tav::lang
{

namespace msg
{
enum Index : int
{
    empty = 0,
    // The product name is message 1 + the model index: "TAV" while the
    // update files are unusable, the full name once they passed.
    modelUnknown = 1,
    modelName = 2,
    windowTitle = 3,
    ok = 4,
    start = 5,
    cancel = 6,
    close = 7,
    languageHeading = 8,
    languagePrompt = 9,
    updateFileError = 10,
    notConnected = 11,
    readyHeading = 12,
    currentVersion = 13,
    updateVersion = 14,
    updatingHeading = 15,
    pleaseWait = 16,
    complete = 17,
    errorOccurred = 18,
    notUpdated = 19,
    notRecognized = 20,
    recoveryStep1 = 21,
    recoveryStep2 = 22,
    recoveryStep3 = 23,
    updateModeHint = 24,
};
} // namespace msg

namespace language
{
enum Index : int
{
    english = 0,
    french = 1,
    german = 2,
    spanish = 3,
    italian = 4,
    dutch = 5,
    russian = 6,
    portuguese = 7,
    chineseSimplified = 8,
    chineseTraditional = 9,
    korean = 10,
    japanese = 11,
};
} // namespace language

// Simplified or Traditional Chinese.
constexpr bool isChinese(int index)
{
    return index == language::chineseSimplified || index == language::chineseTraditional;
}

// Chinese, Korean or Japanese: their sentences put the controller's button
// names before the product name, and they need far fewer lines.
constexpr bool isCjk(int index)
{
    return isChinese(index) || index == language::korean || index == language::japanese;
}

} // namespace tav::lang
