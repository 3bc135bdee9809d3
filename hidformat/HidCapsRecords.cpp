/*
 * Converts what the Windows HID parser reports about one collection into the library's own
 * records. toRecords first checks each of the three value lists against the count announced for it
 * and converts the list entry by entry through toRecord, then copies the collection-wide usages,
 * lengths and counts. Everything is assembled in a local record and moved to the caller only once
 * all lists have passed.
 */
#include "hidformat/HidCapsRecords.h"

#include "base/ErrorText.h"

namespace tav::platform::hidp
{

namespace
{

bool fillList(const char* kind, std::uint16_t announced, ValueCapsList list,
              std::vector<HidValueCap>& out, std::string* error)
{
    // The null test applies only to a non-empty list, so count 0 with a null pointer passes and
    // gives an empty vector. Three announced and two given fails here, before any entry is read.
    if (list.count != announced || (list.count > 0 && list.caps == nullptr))
    {
        setError(error, std::string(kind) + " value capabilities: HIDP_CAPS announces " +
                            std::to_string(announced) + ", " + std::to_string(list.count) +
                            " given");
        return false;
    }
    out.clear();
    out.reserve(list.count);
    for (std::size_t k = 0; k < list.count; ++k)
        out.push_back(toRecord(list.caps[k]));
    return true;
}

} // namespace

HidValueCap toRecord(const ValueCaps& cap)
{
    HidValueCap r;
    r.usagePage = cap.usagePage;
    r.reportId = cap.reportId;
    r.isRange = cap.isRange != 0;
    r.usage = cap.usageWord0;
    // NotRange's second word is reserved, not a usage maximum: a single
    // usage is a range of one.
    r.usageMax = r.isRange ? cap.usageWord1 : cap.usageWord0;
    r.bitField = cap.bitField;
    r.isAbsolute = cap.isAbsolute != 0;
    r.hasNull = cap.hasNull != 0;
    r.bitSize = cap.bitSize;
    r.reportCount = cap.reportCount;
    r.bitOffset = 0;
    r.linkCollection = cap.linkCollection;
    r.linkUsage = cap.linkUsage;
    r.linkUsagePage = cap.linkUsagePage;
    r.logicalMin = cap.logicalMin;
    r.logicalMax = cap.logicalMax;
    r.physicalMin = cap.physicalMin;
    r.physicalMax = cap.physicalMax;
    r.units = cap.units;
    r.unitsExp = cap.unitsExp;
    return r;
}

bool toRecords(const Caps& caps, ValueCapsList input, ValueCapsList output, ValueCapsList feature,
               HidCollectionInfo& out, std::string* error)
{
    // Cleared before the checks, so a caller that reuses a record does not find the previous
    // collection in it after a failure.
    out = HidCollectionInfo{};
    HidCollectionInfo built;
    // The chain stops at the first list that disagrees, so the error names that one: input before
    // output before feature.
    if (!fillList("input", caps.numberInputValueCaps, input, built.inputValues, error) ||
        !fillList("output", caps.numberOutputValueCaps, output, built.outputValues, error) ||
        !fillList("feature", caps.numberFeatureValueCaps, feature, built.featureValues, error))
        return false;
    HidCaps& c = built.caps;
    c.usage = caps.usage;
    c.usagePage = caps.usagePage;
    // Both sides count the report-ID byte, so the lengths carry over as
    // they are.
    c.inputReportByteLength = caps.inputReportByteLength;
    c.outputReportByteLength = caps.outputReportByteLength;
    c.featureReportByteLength = caps.featureReportByteLength;
    c.numberLinkCollectionNodes = caps.numberLinkCollectionNodes;
    c.numberInputButtonCaps = caps.numberInputButtonCaps;
    c.numberInputValueCaps = caps.numberInputValueCaps;
    c.numberOutputButtonCaps = caps.numberOutputButtonCaps;
    c.numberOutputValueCaps = caps.numberOutputValueCaps;
    c.numberFeatureButtonCaps = caps.numberFeatureButtonCaps;
    c.numberFeatureValueCaps = caps.numberFeatureValueCaps;
    out = std::move(built);
    return true;
}

} // namespace tav::platform::hidp
