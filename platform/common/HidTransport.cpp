// What every HID backend shares: a device's capabilities are what its report
// descriptor says, unless a backend asks the system instead.

#include "platform/HidTransport.h"

#include "base/ErrorText.h"
#include "hidformat/HidDescriptor.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace tav::platform::hid
{

bool Device::capabilities(HidCollectionInfo& out, std::string* error)
{
    out = HidCollectionInfo{};
    std::vector<std::uint8_t> descriptor;
    if (!reportDescriptor(descriptor, error))
        return false;
    HidDescriptorInfo info;
    const ParseResult result = parseReportDescriptor(descriptor.data(), descriptor.size(), info);
    if (result != ParseResult::ok)
    {
        setError(error, std::string("report descriptor ") + parseResultName(result) +
                            (info.errorReason ? std::string(": ") + info.errorReason : ""));
        return false;
    }
    out = std::move(static_cast<HidCollectionInfo&>(info));
    return true;
}

bool emulatedBusChosen()
{
    const char* bus = std::getenv("TAV_HID_BUS");
    std::error_code ignored;
    return bus && *bus && std::filesystem::is_directory(bus, ignored);
}

} // namespace tav::platform::hid
