/*
 * Parses a HID report descriptor into capabilities for the whole device and for each top-level
 * collection. The parser walks the bytes item by item: global items change a state that lasts,
 * local items gather usages for the next main item, and main items open or close collections or
 * declare fields from both states. Each field advances two bit tallies, one for the whole
 * descriptor and one for its top-level collection; they give the field its bit offsets and, after
 * the last item, the report lengths. The first error ends the walk, and the caller then gets only
 * its offset and reason.
 */
#include "hidformat/HidDescriptor.h"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

namespace tav::platform
{
namespace
{

// USB, Bluetooth and I2C all carry the descriptor length in 16 bits. Bounding
// the input there also bounds every count this parser keeps: each collection,
// usage and main item takes at least one byte, so no count of capabilities or
// collections can pass 65535 and the uint16_t fields of HidCaps cannot wrap.
constexpr std::size_t kMaxDescriptorSize = 0xFFFF;
constexpr std::uint64_t kMaxReportBytes = 0xFFFF; // report-ID byte included
// Nesting of more than a handful of collections is not seen in real devices;
// the bound only keeps a hostile descriptor from growing the stack.
constexpr std::size_t kMaxCollectionDepth = 32;
// Size of the fixed push stack: a seventeenth push with none popped is refused as too complex.
constexpr std::size_t kMaxPushDepth = 16;

// The values index the per-kind arrays of tallies and button counts, so kKindCount must stay last.
enum Kind
{
    kInput,
    kOutput,
    kFeature,
    kKindCount
};

// The numbers are those of the two type bits in an item's prefix byte, which parseItems compares
// with them directly.
enum ItemType
{
    kMain = 0,
    kGlobal = 1,
    kLocal = 2,
    kReserved = 3
};

// Outlives main items and collections; push and pop save and restore it as a whole. A report ID of
// 0 means that none has been declared.
struct GlobalState
{
    std::uint16_t usagePage = 0;
    std::int32_t logicalMin = 0;
    std::int32_t logicalMax = 0;
    std::int32_t physicalMin = 0;
    std::int32_t physicalMax = 0;
    std::uint32_t unitExponent = 0;
    std::uint32_t unit = 0;
    std::uint32_t reportSize = 0;
    std::uint32_t reportCount = 0;
    std::uint8_t reportId = 0;
};

// A usage as written: a four-byte usage carries its own page, a shorter one
// takes the usage page in effect when the main item is reached, not when the
// usage was declared (descriptors in the wild declare the page afterwards).
struct UsageRef
{
    std::uint16_t id = 0;
    std::uint16_t page = 0;
    bool hasPage = false;
};

// One declared usage, or one minimum and maximum pair. For a single usage both ends are the same;
// the pages stay open until resolveUsages.
struct UsageEntry
{
    UsageRef first;
    UsageRef last;
    bool isRange = false;
};

// A usage entry with its page settled. Both ends are inclusive, and min never exceeds max once
// resolveUsages has accepted it.
struct ResolvedUsage
{
    std::uint16_t page = 0;
    std::uint16_t min = 0;
    std::uint16_t max = 0;
    bool isRange = false;
};

// Gathered for one main item and replaced by a fresh one after it. A minimum or maximum waits in
// its pending slot until its partner arrives.
struct LocalState
{
    std::vector<UsageEntry> usages;
    bool hasPendingMin = false;
    bool hasPendingMax = false;
    UsageRef pendingMin;
    UsageRef pendingMax;
    bool delimiterOpen = false;
    // Above 0, the usages of any further delimiter set before the same main item are dropped.
    unsigned delimiterSetsClosed = 0;
};

struct OpenCollection
{
    std::uint32_t node = 0; // across the descriptor
    std::uint16_t usage = 0;
    std::uint16_t usagePage = 0;
};

// Bits declared so far per report kind and report ID.
struct ReportTally
{
    std::map<unsigned, std::uint64_t> bits[kKindCount];

    // Length in bytes of the longest report of this kind, with one byte added for the report ID
    // even when none is declared. With 12 bits under ID 1 and 17 under ID 2, the lengths are 19 /
    // 8 + 1 = 3 and 24 / 8 + 1 = 4, so the result is 4. A kind without fields gives 0. The cast
    // cannot cut anything off, because field() refuses reports over kMaxReportBytes.
    std::uint16_t byteLength(Kind kind) const
    {
        std::uint64_t longest = 0;
        for (const auto& [id, count] : bits[kind])
            longest = std::max<std::uint64_t>(longest, (count + 7) / 8 + 1);
        return static_cast<std::uint16_t>(longest);
    }
};

// Kept beside the whole-device figures because offsets and node numbers start from 0 again in each
// top-level collection. firstNode is what addValueCap subtracts to get from one numbering to the
// other.
struct TopLevel
{
    HidCollectionInfo info;
    ReportTally tally;
    std::uint32_t firstNode = 0;
    std::uint16_t buttonCaps[kKindCount] = {};
};

// A decoded short item. The offset is that of its prefix byte, so an error points at the start of
// the item and not into its data.
struct Item
{
    std::size_t offset = 0;
    std::size_t dataSize = 0;
    unsigned type = 0;
    unsigned tag = 0;
    std::uint32_t value = 0;      // zero-extended
    std::int32_t signedValue = 0; // sign-extended from the data size
};

std::vector<HidValueCap>& valuesOf(HidCollectionInfo& info, Kind kind)
{
    switch (kind)
    {
    case kInput:
        return info.inputValues;
    case kOutput:
        return info.outputValues;
    default:
        return info.featureValues;
    }
}

// Good for one descriptor: run() moves the result out and nothing resets the state. The bytes are
// not copied, so they must stay valid until run() returns.
class Parser
{
public:
    Parser(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    ParseResult run(HidDescriptorInfo& out);

private:
    // Notes where and why, and hands the result back so that a caller can fail in one return
    // statement. Only the pointer to the reason is kept, so it has to be a string literal or live
    // as long.
    ParseResult fail(ParseResult result, std::size_t offset, const char* reason)
    {
        errorOffset_ = offset;
        errorReason_ = reason;
        return result;
    }

    ParseResult parseItems();
    ParseResult globalItem(const Item& item);
    ParseResult localItem(const Item& item);
    ParseResult mainItem(const Item& item);
    ParseResult beginCollection(const Item& item, const std::vector<ResolvedUsage>& usages);
    ParseResult field(const Item& item, Kind kind, const std::vector<ResolvedUsage>& usages);
    void addValueCap(Kind kind, HidValueCap cap, std::uint32_t topBitOffset);
    ParseResult resolveUsages(const Item& item, std::vector<ResolvedUsage>& resolved);
    void finish(HidDescriptorInfo& out);

    const std::uint8_t* data_;
    std::size_t size_;

    GlobalState globals_;
    std::array<GlobalState, kMaxPushDepth> pushed_{};
    std::size_t pushDepth_ = 0;
    LocalState locals_;
    std::vector<OpenCollection> open_;
    std::uint32_t nodeCount_ = 0;

    HidDescriptorInfo whole_;
    ReportTally wholeTally_;
    std::uint16_t wholeButtonCaps_[kKindCount] = {};
    // The last element is the collection being filled. Top-level collections cannot overlap, so
    // earlier ones no longer change.
    std::vector<TopLevel> topLevels_;

    std::size_t errorOffset_ = 0;
    const char* errorReason_ = nullptr;
};

ParseResult Parser::run(HidDescriptorInfo& out)
{
    ParseResult result = ParseResult::ok;
    if (size_ == 0 || data_ == nullptr)
        result = fail(ParseResult::malformed, 0, "empty descriptor");
    else if (size_ > kMaxDescriptorSize)
        result = fail(ParseResult::tooComplex, kMaxDescriptorSize, "descriptor over 65535 bytes");
    else
        result = parseItems();

    // Reset on success and failure alike, so nothing of a half-finished parse or of the caller's
    // earlier contents shows through.
    out = HidDescriptorInfo{};
    if (result != ParseResult::ok)
    {
        out.errorOffset = errorOffset_;
        out.errorReason = errorReason_;
        return result;
    }
    finish(out);
    return ParseResult::ok;
}

// Reads one item per turn and hands it on by type. The prefix holds the size code in bits 0 and 1,
// the type in bits 2 and 3 and the tag above: 0x95 is one data byte, type 1 (global), tag 9
// (report count). The bounds are tested as size_ - pos, which cannot wrap because pos never passes
// size_.
ParseResult Parser::parseItems()
{
    std::size_t pos = 0;
    while (pos < size_)
    {
        const std::size_t start = pos;
        const std::uint8_t prefix = data_[pos++];

        // Long items: no tag of them is defined, so their data is skipped.
        if (prefix == 0xFE)
        {
            if (size_ - pos < 2)
                return fail(ParseResult::truncated, start, "long item header");
            // The first byte after the prefix is the data length; the second, the long item's own
            // tag, is stepped over unread.
            const std::size_t length = data_[pos];
            pos += 2;
            if (size_ - pos < length)
                return fail(ParseResult::truncated, start, "long item data");
            pos += length;
            continue;
        }

        const unsigned sizeCode = prefix & 0x03u;
        // Size codes 0 to 2 are the byte count itself, but code 3 stands for four bytes.
        const std::size_t dataSize = sizeCode == 3 ? 4 : sizeCode;
        if (size_ - pos < dataSize)
            return fail(ParseResult::truncated, start, "short item data");

        Item item;
        item.offset = start;
        item.dataSize = dataSize;
        item.type = (prefix >> 2) & 0x03u;
        item.tag = prefix >> 4;
        // The data is little-endian: bytes 0x34 0x12 give 0x1234.
        for (std::size_t i = 0; i < dataSize; ++i)
            item.value |= static_cast<std::uint32_t>(data_[pos + i]) << (8 * i);
        pos += dataSize;
        // Four bytes already fill the type. Without data there is no sign bit, and the shift below
        // would get an invalid count.
        if (dataSize == 0 || dataSize == 4)
            item.signedValue = static_cast<std::int32_t>(item.value);
        else
        {
            // Flipping the sign bit and subtracting it extends the sign: one byte 0x81 becomes
            // 0x01 - 0x80 = -127, while 0x7F becomes 0xFF - 0x80 = 127.
            const std::uint32_t signBit = 1u << (8 * dataSize - 1);
            item.signedValue = static_cast<std::int32_t>(item.value ^ signBit) -
                               static_cast<std::int32_t>(signBit);
        }

        ParseResult result = ParseResult::ok;
        switch (item.type)
        {
        case kMain:
            result = mainItem(item);
            break;
        case kGlobal:
            result = globalItem(item);
            break;
        case kLocal:
            result = localItem(item);
            break;
        default:
            // Reserved type: the host parsers skip these, and a device that
            // the kernel accepts must not become undescribable here.
            break;
        }
        if (result != ParseResult::ok)
            return result;
    }

    if (!open_.empty())
        return fail(ParseResult::malformed, size_, "collection not closed");
    // Reached by a descriptor that has only global, local or skipped items: it is well formed byte
    // by byte but describes no device.
    if (nodeCount_ == 0)
        return fail(ParseResult::malformed, size_, "no collection");
    return ParseResult::ok;
}

// Only updates the state that later main items read; fields already declared keep the values they
// were given.
ParseResult Parser::globalItem(const Item& item)
{
    switch (item.tag)
    {
    case 0x0:
        if (item.value > 0xFFFF)
            return fail(ParseResult::malformed, item.offset, "usage page over 16 bits");
        globals_.usagePage = static_cast<std::uint16_t>(item.value);
        break;
    case 0x1:
        globals_.logicalMin = item.signedValue;
        break;
    case 0x2:
        // Read as signed, like the minimum: a single data byte 0xFF is -1, so a maximum of 255
        // takes two bytes, 0xFF 0x00.
        globals_.logicalMax = item.signedValue;
        break;
    case 0x3:
        globals_.physicalMin = item.signedValue;
        break;
    case 0x4:
        globals_.physicalMax = item.signedValue;
        break;
    case 0x5:
        globals_.unitExponent = item.value;
        break;
    case 0x6:
        globals_.unit = item.value;
        break;
    case 0x7:
        // Taken without a limit, as is the report count; field() applies the 16-bit bound, so an
        // excessive value fails only when a field uses it.
        globals_.reportSize = item.value;
        break;
    case 0x8:
        // Report ID 0 is reserved: it is what a device without report IDs
        // implies, so declaring it would make two reports indistinguishable.
        if (item.value == 0 || item.value > 0xFF)
            return fail(ParseResult::malformed, item.offset, "report ID outside 1..255");
        globals_.reportId = static_cast<std::uint8_t>(item.value);
        break;
    case 0x9:
        globals_.reportCount = item.value;
        break;
    case 0xA:
        if (pushDepth_ == kMaxPushDepth)
            return fail(ParseResult::tooComplex, item.offset, "push stack full");
        pushed_[pushDepth_++] = globals_;
        break;
    case 0xB:
        if (pushDepth_ == 0)
            return fail(ParseResult::malformed, item.offset, "pop without push");
        // Brings back every global at once, the report ID too: an ID declared between push and pop
        // no longer applies afterwards.
        globals_ = pushed_[--pushDepth_];
        break;
    default:
        // Unlike reserved local or main tags, an unknown global could change
        // how every later field is laid out, so guessing is not safe.
        return fail(ParseResult::malformed, item.offset, "reserved global item");
    }
    return ParseResult::ok;
}

// Collects usages for the next main item. The delimiter comes first because its state decides
// whether the usages that follow are kept.
ParseResult Parser::localItem(const Item& item)
{
    LocalState& l = locals_;
    if (item.tag == 0xA)
    {
        if (item.value == 1)
        {
            if (l.delimiterOpen)
                return fail(ParseResult::malformed, item.offset, "nested delimiter");
            l.delimiterOpen = true;
        }
        else if (item.value == 0)
        {
            if (!l.delimiterOpen)
                return fail(ParseResult::malformed, item.offset, "delimiter close without open");
            l.delimiterOpen = false;
            ++l.delimiterSetsClosed;
        }
        else
            return fail(ParseResult::malformed, item.offset, "delimiter value");
        return ParseResult::ok;
    }
    if (item.tag > 0x2)
        return ParseResult::ok; // designators and strings do not shape reports

    // Of alternative usage sets, the first is the preferred one; the host
    // parsers keep only that.
    if (l.delimiterOpen && l.delimiterSetsClosed > 0)
        return ParseResult::ok;

    UsageRef ref;
    ref.id = static_cast<std::uint16_t>(item.value & 0xFFFF);
    // Four data bytes carry the page in the upper half: 0x00090001 is usage 1 on page 9. For
    // anything shorter the page is filled in by resolveUsages.
    if (item.dataSize == 4)
    {
        ref.hasPage = true;
        ref.page = static_cast<std::uint16_t>(item.value >> 16);
    }

    if (item.tag == 0x0)
    {
        l.usages.push_back(UsageEntry{ref, ref, false});
        return ParseResult::ok;
    }
    // Minimum and maximum may come in either order. The pair joins the list when its second half
    // arrives, which fixes its place among the usages, and that order decides which fields it
    // gets. A second minimum before any maximum is an error.
    if (item.tag == 0x1)
    {
        if (l.hasPendingMin)
            return fail(ParseResult::malformed, item.offset, "usage minimum without maximum");
        l.hasPendingMin = true;
        l.pendingMin = ref;
    }
    else
    {
        if (l.hasPendingMax)
            return fail(ParseResult::malformed, item.offset, "usage maximum without minimum");
        l.hasPendingMax = true;
        l.pendingMax = ref;
    }
    if (l.hasPendingMin && l.hasPendingMax)
    {
        l.usages.push_back(UsageEntry{l.pendingMin, l.pendingMax, true});
        l.hasPendingMin = false;
        l.hasPendingMax = false;
    }
    return ParseResult::ok;
}

// Settles the page of each usage with the globals in effect at the main item. It runs for each
// main item, collection ends included, so a bad range fails even where its usages would not be
// used.
ParseResult Parser::resolveUsages(const Item& item, std::vector<ResolvedUsage>& resolved)
{
    resolved.clear();
    resolved.reserve(locals_.usages.size());
    for (const UsageEntry& entry : locals_.usages)
    {
        ResolvedUsage r;
        r.page = entry.first.hasPage ? entry.first.page : globals_.usagePage;
        r.min = entry.first.id;
        r.max = entry.last.id;
        r.isRange = entry.isRange;
        // Both ends are resolved separately: a four-byte minimum on page 9 with a two-byte maximum
        // under usage page 1 gives pages 9 and 1, and is refused.
        const std::uint16_t lastPage = entry.last.hasPage ? entry.last.page : globals_.usagePage;
        if (lastPage != r.page)
            return fail(ParseResult::malformed, item.offset, "usage range spans usage pages");
        // field() computes max - min + 1 in unsigned arithmetic and relies on this order; a
        // reversed range would wrap to a huge span.
        if (r.min > r.max)
            return fail(ParseResult::malformed, item.offset, "usage minimum above maximum");
        resolved.push_back(r);
    }
    return ParseResult::ok;
}

// Checks that the local items are complete, resolves them and acts on the tag. The order matters:
// an unpaired minimum never reaches the usage list, so without the first test it would vanish
// silently.
ParseResult Parser::mainItem(const Item& item)
{
    if (locals_.hasPendingMin || locals_.hasPendingMax)
        return fail(ParseResult::malformed, item.offset, "unpaired usage minimum or maximum");
    if (locals_.delimiterOpen)
        return fail(ParseResult::malformed, item.offset, "delimiter not closed");

    std::vector<ResolvedUsage> usages;
    ParseResult result = resolveUsages(item, usages);
    if (result == ParseResult::ok)
    {
        switch (item.tag)
        {
        case 0x8:
            result = field(item, kInput, usages);
            break;
        case 0x9:
            result = field(item, kOutput, usages);
            break;
        case 0xB:
            result = field(item, kFeature, usages);
            break;
        case 0xA:
            result = beginCollection(item, usages);
            break;
        case 0xC:
            if (open_.empty())
                return fail(ParseResult::malformed, item.offset,
                            "end collection without collection");
            // Closes the innermost collection. Once the stack is empty, the next collection to
            // open starts a new top-level entry.
            open_.pop_back();
            break;
        default:
            break; // reserved main tags: skipped, as the host parsers do
        }
    }
    // Local items describe only the next main item.
    locals_ = LocalState{};
    return result;
}

ParseResult Parser::beginCollection(const Item& item, const std::vector<ResolvedUsage>& usages)
{
    if (open_.size() == kMaxCollectionDepth)
        return fail(ParseResult::tooComplex, item.offset, "collections nested too deep");

    OpenCollection c;
    // Nodes are numbered in the order they open and a number is not reused: a top-level collection
    // with two children takes 0 to 2, and the next top-level one gets 3.
    c.node = nodeCount_++;
    if (!usages.empty())
    {
        // Only the first usage names the collection, and of a range only its minimum. Without any
        // usage both values stay 0.
        c.usage = usages.front().min;
        c.usagePage = usages.front().page;
    }
    if (open_.empty())
    {
        TopLevel top;
        top.firstNode = c.node;
        top.info.caps.usage = c.usage;
        top.info.caps.usagePage = c.usagePage;
        topLevels_.push_back(std::move(top));
        // The device as a whole takes the usage of its first top-level collection; later ones do
        // not change it.
        if (topLevels_.size() == 1)
        {
            whole_.caps.usage = c.usage;
            whole_.caps.usagePage = c.usagePage;
        }
    }
    // There is an entry to count in, since either one was just added or an enclosing collection is
    // open. The top-level collection counts itself too.
    ++topLevels_.back().info.caps.numberLinkCollectionNodes;
    open_.push_back(c);
    return ParseResult::ok;
}

// Lays out one input, output or feature item: it reserves the bits in both tallies, then either
// counts button capabilities or spreads the fields over the usages as value capabilities.
ParseResult Parser::field(const Item& item, Kind kind, const std::vector<ResolvedUsage>& usages)
{
    // Windows describes one device per top-level collection; a field outside
    // every collection belongs to no device it could describe.
    if (open_.empty())
        return fail(ParseResult::malformed, item.offset, "main item outside any collection");
    // Both end up in 16-bit fields of the capabilities.
    if (globals_.reportSize > 0xFFFF || globals_.reportCount > 0xFFFF)
        return fail(ParseResult::malformed, item.offset, "report size or count over 65535");

    // Both factors are below 2^16 and each running total stays below
    // 8 * kMaxReportBytes, so no sum or product here can overflow.
    const std::uint64_t bits =
        std::uint64_t{globals_.reportSize} * std::uint64_t{globals_.reportCount};
    // The first access creates the entry at 0. finish() looks at these keys, so a report ID
    // declared but followed by no field does not make the reports numbered.
    std::uint64_t& total = wholeTally_.bits[kind][globals_.reportId];
    // The total before this item is where it starts. Reports may interleave: 8 bits under ID 1,
    // then fields under ID 2, then ID 1 again continues at bit 8.
    const std::uint64_t offset = total;
    total += bits;
    // The largest total that passes is 65534 * 8 = 524272 bits, so the bit offsets below fit in 32
    // bits.
    if ((total + 7) / 8 + 1 > kMaxReportBytes)
        return fail(ParseResult::malformed, item.offset, "report longer than 65535 bytes");
    // A report ID that two top-level collections share (which the HID rules
    // do not allow, but nothing stops) is laid out per collection on Windows.
    TopLevel& top = topLevels_.back();
    std::uint64_t& topTotal = top.tally.bits[kind][globals_.reportId];
    const std::uint64_t topOffset = topTotal;
    topTotal += bits;

    const bool constant = (item.value & 0x01u) != 0;
    const bool variable = (item.value & 0x02u) != 0;
    // Left only after both tallies have moved on: padding describes nothing, but the fields behind
    // it must shift. Past this point report size and count are both at least 1.
    if (constant || bits == 0)
        return ParseResult::ok;

    // An array field gives one button capability per usage entry, a range being one entry, and a
    // single one when no usage is given. It makes no value capability, whatever its bit size.
    if (!variable)
    {
        const auto caps = static_cast<std::uint16_t>(usages.empty() ? 1 : usages.size());
        wholeButtonCaps_[kind] = static_cast<std::uint16_t>(wholeButtonCaps_[kind] + caps);
        top.buttonCaps[kind] = static_cast<std::uint16_t>(top.buttonCaps[kind] + caps);
        return ParseResult::ok;
    }

    const OpenCollection& link = open_.back();
    HidValueCap base;
    base.reportId = globals_.reportId;
    base.bitField = static_cast<std::uint16_t>(item.value & 0x1FFu);
    // The flag bit means relative, hence the inverted test.
    base.isAbsolute = (item.value & 0x04u) == 0;
    base.hasNull = (item.value & 0x40u) != 0;
    base.bitSize = static_cast<std::uint16_t>(globals_.reportSize);
    base.linkCollection = static_cast<std::uint16_t>(link.node);
    base.linkUsage = link.usage;
    base.linkUsagePage = link.usagePage;
    base.logicalMin = globals_.logicalMin;
    base.logicalMax = globals_.logicalMax;
    base.physicalMin = globals_.physicalMin;
    base.physicalMax = globals_.physicalMax;
    base.units = globals_.unit;
    base.unitsExp = globals_.unitExponent;

    std::vector<ResolvedUsage> pieces = usages;
    // Fields without a usage still carry data, so one piece with usage 0 on the current page takes
    // them all.
    if (pieces.empty())
        pieces.push_back(ResolvedUsage{globals_.usagePage, 0, 0, false});

    // Usages take fields in the order declared. With a count of 6 and three single usages, the
    // first two take one field each and the last takes the other 4; with a count of 2 the third
    // usage gets none.
    std::uint32_t remaining = globals_.reportCount;
    std::uint32_t fieldIndex = 0;
    for (std::size_t i = 0; i < pieces.size() && remaining > 0; ++i)
    {
        const ResolvedUsage& u = pieces[i];
        // Widened first, so that the full range 0 to 0xFFFF spans 65536 and not 0.
        const std::uint32_t span = std::uint32_t{u.max} - u.min + 1;
        const bool last = i + 1 == pieces.size();
        const std::uint32_t taken = last ? remaining : std::min(span, remaining);

        // A one-bit variable field is a button: each piece is counted once, however many bits it
        // covers, and leaves no value record.
        if (globals_.reportSize == 1)
        {
            ++wholeButtonCaps_[kind];
            ++top.buttonCaps[kind];
        }
        else
        {
            HidValueCap cap = base;
            cap.usagePage = u.page;
            cap.isRange = u.isRange;
            cap.usage = u.min;
            // A range longer than the fields left only reaches as far as
            // there are fields to carry it.
            cap.usageMax = taken < span ? static_cast<std::uint16_t>(u.min + taken - 1) : u.max;
            // May exceed the usages of the last piece: usages 0x30 to 0x31 with 5 fields left give
            // a count of 5 and a maximum of 0x31. A range 1 to 8 with 3 fields left gives a count
            // of 3 and a maximum of 3.
            cap.reportCount = static_cast<std::uint16_t>(taken);
            // Offsets count from the first data bit and leave out the report-ID byte. With 16-bit
            // fields starting at bit 8, the piece at field index 2 begins at 8 + 2 * 16 = 40.
            const std::uint64_t fieldBits = std::uint64_t{fieldIndex} * globals_.reportSize;
            cap.bitOffset = static_cast<std::uint32_t>(offset + fieldBits);
            addValueCap(kind, cap, static_cast<std::uint32_t>(topOffset + fieldBits));
        }
        remaining -= taken;
        fieldIndex += taken;
    }
    return ParseResult::ok;
}

// Stores the capability twice. The whole-device record goes in unchanged; then this function's own
// copy gets the offset and collection number counted within the top-level collection. With a first
// node of 3, node 5 becomes 2 there.
void Parser::addValueCap(Kind kind, HidValueCap cap, std::uint32_t topBitOffset)
{
    valuesOf(whole_, kind).push_back(cap);
    TopLevel& top = topLevels_.back();
    cap.bitOffset = topBitOffset;
    cap.linkCollection = static_cast<std::uint16_t>(cap.linkCollection - top.firstNode);
    valuesOf(top.info, kind).push_back(cap);
}

// Must wait until the last item has been read, because any field can still lengthen a report. The
// value counts come from the vectors themselves, so the two cannot disagree.
void fillCounts(HidCollectionInfo& info, const ReportTally& tally,
                const std::uint16_t (&buttonCaps)[kKindCount])
{
    HidCaps& caps = info.caps;
    caps.inputReportByteLength = tally.byteLength(kInput);
    caps.outputReportByteLength = tally.byteLength(kOutput);
    caps.featureReportByteLength = tally.byteLength(kFeature);
    caps.numberInputButtonCaps = buttonCaps[kInput];
    caps.numberOutputButtonCaps = buttonCaps[kOutput];
    caps.numberFeatureButtonCaps = buttonCaps[kFeature];
    caps.numberInputValueCaps = static_cast<std::uint16_t>(info.inputValues.size());
    caps.numberOutputValueCaps = static_cast<std::uint16_t>(info.outputValues.size());
    caps.numberFeatureValueCaps = static_cast<std::uint16_t>(info.featureValues.size());
}

// Completes the totals and moves everything out, so it runs once and only after a successful
// parse. Top-level collections keep the order of the descriptor.
void Parser::finish(HidDescriptorInfo& out)
{
    whole_.caps.numberLinkCollectionNodes = static_cast<std::uint16_t>(nodeCount_);
    fillCounts(whole_, wholeTally_, wholeButtonCaps_);
    // Report ID 0 cannot be declared, so any other key came from a Report ID.
    for (const auto& kind : wholeTally_.bits)
        for (const auto& [id, bits] : kind)
            whole_.numberedReports = whole_.numberedReports || id != 0;
    for (TopLevel& top : topLevels_)
    {
        fillCounts(top.info, top.tally, top.buttonCaps);
        whole_.topLevelCollections.push_back(std::move(top.info));
    }
    out = std::move(whole_);
}

} // namespace

// Uses a fresh parser for each call, so nothing carries over between descriptors. The output is
// replaced on failure as well; a null pointer or size 0 is reported as malformed.
ParseResult parseReportDescriptor(const std::uint8_t* data, std::size_t size,
                                  HidDescriptorInfo& out)
{
    Parser parser(data, size);
    return parser.run(out);
}

// Returns string literals, which the caller must not free. A value outside the enumeration falls
// through to the last return.
const char* parseResultName(ParseResult result)
{
    switch (result)
    {
    case ParseResult::ok:
        return "ok";
    case ParseResult::truncated:
        return "truncated";
    case ParseResult::malformed:
        return "malformed";
    case ParseResult::tooComplex:
        return "too complex";
    }
    return "unknown";
}

} // namespace tav::platform
