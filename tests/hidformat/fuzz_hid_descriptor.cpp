// Besides memory safety under the sanitizers, an accepted descriptor must
// keep the relations the HID layer relies on: every value lies inside the
// report it is read from, so buffers sized from the report lengths are never
// overrun, and the counts agree with the capabilities handed out.

#include "hidformat/HidDescriptor.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace
{

using tav::platform::HidCollectionInfo;
using tav::platform::HidValueCap;

void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

void checkValues(const std::vector<HidValueCap>& values, std::uint16_t count,
                 std::uint16_t reportByteLength, std::uint16_t linkNodes)
{
    require(values.size() == count);
    for (const HidValueCap& v : values)
    {
        require(v.bitSize > 1 && v.reportCount > 0);
        const std::uint64_t endBit =
            v.bitOffset + std::uint64_t{v.bitSize} * std::uint64_t{v.reportCount};
        require((endBit + 7) / 8 + 1 <= reportByteLength);
        require(v.usage <= v.usageMax);
        require(v.isRange || v.usage == v.usageMax);
        require(v.linkCollection < linkNodes);
    }
}

void checkCollection(const HidCollectionInfo& info)
{
    const auto& caps = info.caps;
    require(caps.numberLinkCollectionNodes > 0);
    checkValues(info.inputValues, caps.numberInputValueCaps, caps.inputReportByteLength,
                caps.numberLinkCollectionNodes);
    checkValues(info.outputValues, caps.numberOutputValueCaps, caps.outputReportByteLength,
                caps.numberLinkCollectionNodes);
    checkValues(info.featureValues, caps.numberFeatureValueCaps, caps.featureReportByteLength,
                caps.numberLinkCollectionNodes);
    // A report length of 1 is an ID byte alone, which only an empty field
    // could have declared; any capability needs at least one data byte.
    if (caps.numberInputValueCaps + caps.numberInputButtonCaps > 0)
        require(caps.inputReportByteLength >= 2);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    tav::platform::HidDescriptorInfo info;
    const auto result = tav::platform::parseReportDescriptor(data, size, info);
    if (result != tav::platform::ParseResult::ok)
    {
        require(info.errorReason != nullptr && info.errorOffset <= size);
        require(info.topLevelCollections.empty() && info.inputValues.empty());
        return 0;
    }
    require(info.errorReason == nullptr);
    require(!info.topLevelCollections.empty());
    checkCollection(info);
    std::size_t nodes = 0;
    std::size_t inputValues = 0;
    for (const HidCollectionInfo& top : info.topLevelCollections)
    {
        checkCollection(top);
        nodes += top.caps.numberLinkCollectionNodes;
        inputValues += top.inputValues.size();
        require(top.caps.inputReportByteLength <= info.caps.inputReportByteLength);
        require(top.caps.outputReportByteLength <= info.caps.outputReportByteLength);
        require(top.caps.featureReportByteLength <= info.caps.featureReportByteLength);
    }
    require(nodes == info.caps.numberLinkCollectionNodes);
    require(inputValues == info.inputValues.size());
    return 0;
}
