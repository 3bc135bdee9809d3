#include "tools/tavmol-upd/ProgressReport.h"

#include <algorithm>
#include <cmath>

namespace tav::upd
{

namespace
{
// Wide enough to see a report's step, narrow enough that both bars and their
// labels fit an 80-column terminal without wrapping.
constexpr int kBarWidth = 16;
constexpr int kPercentPerTenth = 10;

std::string bar(double value)
{
    const int filled = wholePercent(value) * kBarWidth / 100;
    return "[" + std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(kBarWidth - filled), '-') + "]";
}

std::string percentText(double value)
{
    // Room for any int, although the value is 0..100.
    char text[16];
    std::snprintf(text, sizeof text, "%3d %%", wholePercent(value));
    return text;
}
} // namespace

int wholePercent(double value)
{
    if (!(value > 0.0)) // NaN too
        return 0;
    return std::min(100, static_cast<int>(std::floor(value * 100.0 + 1e-9)));
}

std::string terminalLine(double controller, double displayUnit)
{
    return "controller " + bar(controller) + " " + percentText(controller) + "   display unit " +
           bar(displayUnit) + " " + percentText(displayUnit);
}

std::string plainLine(double controller, double displayUnit)
{
    return "controller " + percentText(controller) + ", display unit " + percentText(displayUnit);
}

ProgressReport::ProgressReport(std::FILE* output, bool isTerminal)
    : out(output), terminal(isTerminal)
{
}

void ProgressReport::show(double controller, double displayUnit)
{
    if (terminal)
    {
        const std::string line = terminalLine(controller, displayUnit);
        if (lineOpen && line == shown)
            return;
        std::fputs(("\r" + line).c_str(), out);
        std::fflush(out);
        shown = line;
        lineOpen = true;
        return;
    }
    const int controllerNow = wholePercent(controller) / kPercentPerTenth;
    const int displayUnitNow = wholePercent(displayUnit) / kPercentPerTenth;
    if (controllerNow == controllerTenth && displayUnitNow == displayUnitTenth)
        return;
    controllerTenth = controllerNow;
    displayUnitTenth = displayUnitNow;
    std::fputs((plainLine(controller, displayUnit) + "\n").c_str(), out);
    std::fflush(out);
}

void ProgressReport::breakLine()
{
    if (!lineOpen)
        return;
    std::fputc('\n', out);
    std::fflush(out);
    lineOpen = false;
}

} // namespace tav::upd
