// The emulated controller takes whatever a broken updater or device library
// writes. The input is a run of output reports of 1025 bytes (the last one may
// be shorter); its first byte picks a few scenario switches. Besides memory
// safety: every report gets exactly one entry in the reply log, a record
// never holds more than its announced size, and a session judged ok really
// has every expected record complete with its CRC.

#include "product/HidProtocol.h"
#include "tools/tavmol-emu/UpdateSession.h"
#include "updater/UpdateFiles.h"

#include <cstddef>
#include <cstdint>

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
    using namespace tav::emu;
    if (size == 0)
        return 0;
    Scenario scenario;
    const std::uint8_t switches = data[0];
    if (switches & 1)
        scenario.refuseBegin = 0xFA;
    if (switches & 2)
        scenario.selectReplies[1 + (switches >> 4) % tav::hidproto::kRecordCount] = 0xF0;
    if (switches & 4)
        scenario.faults.push_back(
            {Fault::Type::noReply, {ReportKind::data, 1 + (switches >> 4)}, 0});
    if (switches & 8)
        scenario.finishPercents = {10, 50, 100};
    UpdateSession session(scenario);
    ++data;
    --size;

    int reports = 0;
    while (size > 0)
    {
        const std::size_t n =
            size < tav::hidproto::kWireReportSize ? size : tav::hidproto::kWireReportSize;
        session.handle(data, n);
        ++reports;
        data += n;
        size -= n;
    }
    const SessionLog& log = session.log();
    require(log.reports == reports);
    require(log.replies.size() == static_cast<std::size_t>(reports));
    require(log.received.size() == static_cast<std::size_t>(reports));
    for (const RecordLog& r : log.records)
    {
        require(r.data.size() <= r.size);
        // The CRC kept as the data arrived is that of the data as it stands.
        require(r.receivedCrc() == tav::crc16(r.data.data(), r.data.size()));
    }
    if (log.verdictOk())
    {
        require(log.finished && log.errors.empty());
        for (const RecordLog& r : log.records)
            require(!r.expected() ||
                    (r.complete && tav::crc16(r.data.data(), r.data.size()) == r.crc));
    }
    return 0;
}
