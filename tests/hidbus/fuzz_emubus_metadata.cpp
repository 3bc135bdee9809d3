// Any user who can write into the bus directory can put any bytes into an
// entry's metadata file, and the device library reads them. Besides memory
// safety: an accepted file must say the same thing again after a round trip
// through formatMetadata, and the open request parser must agree with its
// formatter.

#include "hidbus/Contract.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace
{

void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    namespace emubus = tav::platform::hid::emubus;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    emubus::DeviceEntry entry;
    if (emubus::parseMetadata(text, entry))
    {
        require(!entry.path.empty());
        require(entry.descriptor.size() <= emubus::kMaxDescriptorSize);
        emubus::DeviceEntry again;
        require(emubus::parseMetadata(emubus::formatMetadata(entry), again));
        require(again.path == entry.path && again.vendorId == entry.vendorId &&
                again.productId == entry.productId && again.revision == entry.revision &&
                again.interfaceNumber == entry.interfaceNumber &&
                again.descriptor == entry.descriptor);
    }

    tav::platform::hid::Access access;
    bool exclusive = false;
    if (emubus::parseOpenRequest(text, access, exclusive))
        require(emubus::formatOpenRequest(access, exclusive) == text);

    // The Windows form's pipe file: whatever it accepts is a local pipe name
    // that says the same again after a round trip.
    std::string pipe;
    if (emubus::parsePipeFile(text, pipe))
    {
        const std::string_view prefix = emubus::kPipeNamePrefix;
        require(pipe.compare(0, prefix.size(), prefix) == 0);
        require(pipe.find('\\', prefix.size()) == std::string::npos);
        std::string again;
        require(emubus::parsePipeFile(emubus::formatPipeFile(pipe), again) && again == pipe);
    }
    return 0;
}
