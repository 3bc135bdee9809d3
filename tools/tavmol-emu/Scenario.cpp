#include "tools/tavmol-emu/Scenario.h"

#include "tools/tavmol-emu/EmulatorCodes.h"

#include <sstream>

namespace tav::emu
{

namespace
{

// A held reply keeps the controller's I/O thread; a minute is longer than any
// wait of the updater's but a data report's.
constexpr int kMaxReplyDelayMs = 60000;

bool parseCode(const std::string& text, std::uint8_t& out)
{
    std::string_view t = text;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X'))
        t.remove_prefix(2);
    if (t.empty() || t.size() > 2)
        return false;
    unsigned v = 0;
    for (char c : t)
    {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = v * 16 + static_cast<unsigned>(d);
    }
    out = static_cast<std::uint8_t>(v);
    return true;
}

bool parseDecimal(std::string_view text, int max, int& out)
{
    if (text.empty() || text.size() > 9)
        return false;
    int v = 0;
    for (char c : text)
    {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    if (v > max)
        return false;
    out = v;
    return true;
}

bool parseSelector(const std::string& text, Selector& out)
{
    static const struct
    {
        const char* prefix;
        ReportKind kind;
    } kinds[] = {{"report:", ReportKind::any},
                 {"begin:", ReportKind::begin},
                 {"select:", ReportKind::select},
                 {"data:", ReportKind::data},
                 {"finish:", ReportKind::finish}};
    std::string_view t = text;
    out.kind = ReportKind::any;
    for (const auto& k : kinds)
    {
        const std::string_view prefix = k.prefix;
        if (t.substr(0, prefix.size()) == prefix)
        {
            out.kind = k.kind;
            t.remove_prefix(prefix.size());
            break;
        }
    }
    return parseDecimal(t, 1000000000, out.n) && out.n >= 1;
}

bool parseSigned(std::string_view text, int limit, int& out)
{
    const bool negative = !text.empty() && text[0] == '-';
    if (negative)
        text.remove_prefix(1);
    int v = 0;
    if (!parseDecimal(text, limit, v))
        return false;
    out = negative ? -v : v;
    return true;
}

bool isNetworkKey(std::string_view word)
{
    return word.substr(0, 4) == "lcd-" || word.substr(0, 4) == "net-";
}

// Returns false with `handled` false for a line that is not the network
// side's, so the HID keys keep their own parsing.
bool parseNetworkLine(const std::vector<std::string>& words, LcdScenario& lcd, bool& handled,
                      std::string& why)
{
    const std::string& what = words[0];
    const std::size_t args = words.size() - 1;
    handled = true;
    auto flag = [&](bool& target)
    {
        if (args != 0)
        {
            why = what + " takes no value";
            return false;
        }
        target = true;
        return true;
    };
    if (what == "lcd-progress" && args == 1)
    {
        std::vector<int> values;
        std::string_view list = words[1];
        for (;;)
        {
            const auto comma = list.find(',');
            int v = 0;
            if (!parseSigned(list.substr(0, comma), 1000, v))
            {
                why = "bad progress list: " + words[1];
                return false;
            }
            values.push_back(v);
            if (comma == std::string_view::npos)
                break;
            list.remove_prefix(comma + 1);
        }
        lcd.progress = values;
        return true;
    }
    if (what == "lcd-error" && args <= 1)
    {
        int from = 1;
        if (args == 1 && (!parseDecimal(words[1], 1000000, from) || from < 1))
        {
            why = "bad report number: " + words[1];
            return false;
        }
        lcd.errorFrom = from;
        return true;
    }
    if (what == "lcd-silent")
        return flag(lcd.silent);
    if (what == "lcd-prgress")
        return flag(lcd.prgress);
    if (what == "lcd-surplus")
        return flag(lcd.surplus);
    if (what == "lcd-long")
        return flag(lcd.longReport);
    if (what == "net-absent")
        return flag(lcd.netAbsent);
    if (what == "lcd-no-retry")
        return flag(lcd.noRetry);
    if (what == "net-no-address")
        return flag(lcd.noAddressPort);
    handled = false;
    return false;
}

} // namespace

bool parseScenarioLine(std::string_view line, Scenario& scenario, std::string* error)
{
    auto fail = [&](const std::string& why)
    {
        if (error)
            *error = why;
        return false;
    };
    const auto hash = line.find('#');
    std::istringstream in(std::string(line.substr(0, hash)));
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    if (words.empty())
        return true;
    if (isNetworkKey(words[0]))
    {
        const auto eq = words[0].find('=');
        if (eq != std::string::npos)
        {
            std::string value = words[0].substr(eq + 1);
            words[0].resize(eq);
            words.insert(words.begin() + 1, value);
        }
        bool handled = false;
        std::string why;
        if (parseNetworkLine(words, scenario.lcd, handled, why))
            return true;
        if (handled)
            return fail(why);
    }
    const std::string& what = words[0];
    const std::size_t args = words.size() - 1;

    if (what == "refuse-begin" && args <= 1)
    {
        std::uint8_t code = kReplyRefused;
        if (args == 1 && !parseCode(words[1], code))
            return fail("bad code: " + words[1]);
        scenario.refuseBegin = code;
        return true;
    }
    if (what == "select-reply" && args == 2)
    {
        int record = 0;
        std::uint8_t code = 0;
        if (!parseDecimal(words[1], hidproto::kRecordCount, record) || record < 1)
            return fail("record number must be 1.." + std::to_string(hidproto::kRecordCount) +
                        ": " + words[1]);
        if (!parseCode(words[2], code))
            return fail("bad code: " + words[2]);
        scenario.selectReplies[record] = code;
        return true;
    }
    if ((what == "wrong-code" && args == 2) ||
        ((what == "no-reply" || what == "unplug-at") && args == 1))
    {
        Fault f;
        f.type = what == "wrong-code" ? Fault::Type::wrongCode
                 : what == "no-reply" ? Fault::Type::noReply
                                      : Fault::Type::unplug;
        if (!parseSelector(words[1], f.at))
            return fail("bad report selector: " + words[1]);
        if (args == 2 && !parseCode(words[2], f.code))
            return fail("bad code: " + words[2]);
        scenario.faults.push_back(f);
        return true;
    }
    if (what == "delay-reply" && args == 2)
    {
        Fault f;
        f.type = Fault::Type::delayReply;
        if (!parseSelector(words[1], f.at))
            return fail("bad report selector: " + words[1]);
        if (!parseDecimal(words[2], kMaxReplyDelayMs, f.delayMs) || f.delayMs < 1)
            return fail("delay must be 1.." + std::to_string(kMaxReplyDelayMs) +
                        " ms: " + words[2]);
        scenario.faults.push_back(f);
        return true;
    }
    if (what == "finish" && args == 1)
    {
        std::vector<std::uint8_t> percents;
        std::string_view list = words[1];
        while (!list.empty())
        {
            const auto comma = list.find(',');
            int p = 0;
            if (!parseDecimal(list.substr(0, comma), 255, p))
                return fail("bad percentage list: " + words[1]);
            percents.push_back(static_cast<std::uint8_t>(p));
            if (comma == std::string_view::npos)
                break;
            list.remove_prefix(comma + 1);
            if (list.empty())
                return fail("bad percentage list: " + words[1]);
        }
        scenario.finishPercents = percents;
        return true;
    }
    if (what == "last-code" && args == 1)
    {
        if (!parseCode(words[1], scenario.lastChunkCode))
            return fail("bad code: " + words[1]);
        return true;
    }
    return fail("unknown scenario line: " + std::string(line));
}

bool parseScenario(std::string_view text, Scenario& scenario, std::string* error)
{
    int number = 0;
    while (!text.empty())
    {
        ++number;
        const auto end = text.find('\n');
        std::string why;
        if (!parseScenarioLine(text.substr(0, end), scenario, &why))
        {
            if (error)
                *error = "line " + std::to_string(number) + ": " + why;
            return false;
        }
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return true;
}

} // namespace tav::emu
