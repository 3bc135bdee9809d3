#pragma once

// The two progress values of an update on a terminal or in a log. On a
// terminal one line is redrawn in place with both bars; otherwise a plain
// line is written each time either value passes into another tenth, so a
// log gets a few lines rather than one per redraw.

#include <cstdio>
#include <string>

namespace tav::upd
{

// The values as percentages 0..100, whole, rounded down, clamped.
int wholePercent(double value);

// The redrawn line: both bars and their percentages, the controller's (the
// firmware package) first, then the display unit's (its image). Always
// kTerminalLineWidth characters, so a redraw leaves nothing of the old one.
std::string terminalLine(double controller, double displayUnit);
constexpr std::size_t kTerminalLineWidth = 75;
// The plain line: "controller  40 %, display unit  20 %".
std::string plainLine(double controller, double displayUnit);

class ProgressReport
{
public:
    // `terminal`: `out` is a terminal (redraw in place).
    ProgressReport(std::FILE* out, bool terminal);

    // Shows the values if they change what is shown.
    void show(double controller, double displayUnit);
    // Ends a redrawn line, so that other text starts on a line of its own;
    // the next show() draws it afresh.
    void breakLine();

private:
    std::FILE* out;
    const bool terminal;
    std::string shown;
    bool lineOpen = false;
    int controllerTenth = -1;
    int displayUnitTenth = -1;
};

} // namespace tav::upd
