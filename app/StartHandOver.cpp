#include "app/StartHandOver.h"

namespace tav::app
{

std::string encodeHandOver(const StartHandOver& handOver)
{
    std::string bytes = handOver.startName;
    bytes.push_back('\0');
    bytes += handOver.commandLine;
    return bytes;
}

StartHandOver decodeHandOver(const std::string& bytes)
{
    const auto nul = bytes.find('\0');
    if (nul == std::string::npos)
        return {std::string(), bytes};
    StartHandOver handOver{bytes.substr(0, nul), bytes.substr(nul + 1)};
    if (handOver.startName.empty() || handOver.startName.front() != '/')
        handOver.startName.clear();
    // A second NUL means a sender of another form; its command line is kept
    // as it came, without the bytes after that NUL.
    const auto second = handOver.commandLine.find('\0');
    if (second != std::string::npos)
        handOver.commandLine.resize(second);
    return handOver;
}

std::string absoluteStartName(const std::string& argv0, const std::string& cwd)
{
    if (argv0.empty())
        return {};
    if (argv0.front() == '/')
        return argv0;
    if (cwd.empty() || cwd.front() != '/')
        return {};
    return cwd.back() == '/' ? cwd + argv0 : cwd + "/" + argv0;
}

} // namespace tav::app
