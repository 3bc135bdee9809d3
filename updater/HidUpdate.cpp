#include "updater/HidUpdate.h"

#include "platform/SessionGuard.h"
#include "platform/StateLog.h"
#include "product/NetSettings.h"
#include "updater/UpdateFiles.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

namespace tav::update
{

namespace
{
using Clock = std::chrono::steady_clock;

// The first record's data follows the package header and its own record
// header; each later one follows the previous record's data, CRC and the
// next header.
constexpr std::int64_t kFirstRecordDataOffset = 72;
constexpr std::int64_t kRecordGap = 38;
// The attempt log: $XDG_STATE_HOME/tav-mol-update/attempts.log.
constexpr char kAttemptLogApplication[] = "tav-mol-update";
constexpr char kAttemptLogFile[] = "attempts.log";
// What the system shows beside the program while it holds off sleep,
// shutdown and sign-out.
constexpr char kHoldReason[] = "Updating the TAV-MOL firmware. Do not unplug it.";
} // namespace

// The procedure sends the package's records as the begin report announces
// them, one descriptor per record.
static_assert(tav::kRecordCount == hidproto::kRecordCount,
              "the package and the begin report disagree on the number of records");

HidUpdate::HidUpdate(const Settings& attemptSettings, const CheckedFiles& checkedFiles,
                     ReportLink& reportLink, AttemptListener& attemptListener)
    : settings(attemptSettings), files(checkedFiles), link(reportLink), listener(attemptListener),
      lcd(settings, files, shared)
{
}

HidUpdate::~HidUpdate()
{
    stopThread(-1);
}

void HidUpdate::setStartFacts(int hidNumber, int firmwareBefore)
{
    startHidNumber = hidNumber;
    startFirmware = firmwareBefore;
}

void HidUpdate::runAttempt()
{
    beginAttemptRecord();
    // From Start to the final screen the controller is being written: a
    // suspend, shutdown or sign-out in between would leave it with part of
    // a firmware. Where the system ends the program anyway, the line says so.
    tav::platform::SessionGuard sessionGuard(
        settings.programName, kHoldReason, [this] { writeAttemptRecord(AttemptEnd::interrupted); });
    shared.attemptOver = false;
    shared.attemptRunning = true;
    listener.attemptStarted();

    if (checkDeviceNetwork() != 0)
    {
        endAttempt(AttemptResult::failed);
        return;
    }

    shared.hidSideOver = false;
    lcd.start();
    const AttemptResult hidResult = runHidUpdate();
    // A record phase that never began must not keep the LCD side waiting.
    shared.hidSideOver = true;

    const AttemptResult lcdResult = waitForLcdResult(hidResult == AttemptResult::complete);
    // Also after the last reply: a report nobody asked for, until the very
    // end, means another program shared the controller, and what the
    // replies said may not have been about our records.
    if (link.heardUnaskedReply())
        shared.errors.record(UpdateError::unexpectedReply);
    // The attempt is over: the LCD side stops polling the controller and its
    // listener closes the port before the final screen shows.
    shared.attemptOver = true;
    lcd.stop();
    const bool completed = hidResult == AttemptResult::complete &&
                           lcdResult == AttemptResult::complete && !link.heardUnaskedReply();
    endAttempt(completed ? AttemptResult::complete : AttemptResult::failed);
}

void HidUpdate::endAttempt(AttemptResult result)
{
    shared.attemptOver = true;
    shared.attemptRunning = false;
    listener.attemptEnded(result);
    writeAttemptRecord(result == AttemptResult::complete ? AttemptEnd::complete
                                                         : AttemptEnd::failed);
}

void HidUpdate::beginAttemptRecord()
{
    attemptStart = Clock::now();
    shared.recordBytesSent = 0;
    shared.imageBytesSent = 0;
    attemptRecord = {};
    attemptLogged = false;
    attemptRecord.startSeconds = static_cast<std::int64_t>(std::time(nullptr));
    attemptRecord.hidNumber = startHidNumber;
    attemptRecord.firmwareBefore = startFirmware;
    attemptRecord.packageVersion = files.packageVersion;
    attemptRecord.imageVersion = files.imageVersion;
}

void HidUpdate::writeAttemptRecord(AttemptEnd end)
{
    // The attempt's end and the system's may race for the one line.
    if (attemptLogged.exchange(true))
        return;
    tav::AttemptRecord record = attemptRecord;
    record.completed = end == AttemptEnd::complete;
    record.interrupted = end == AttemptEnd::interrupted;
    record.errorCode = code(shared.errors.get());
    record.durationMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - attemptStart).count();
    record.recordBytes = shared.recordBytesSent;
    record.imageBytes = shared.imageBytesSent;
    switch (shared.networkProblem.load())
    {
    case NetworkProblem::none:
        break;
    case NetworkProblem::interfaceWithoutAddress:
        record.networkCause = tav::AttemptRecord::NetworkCause::interfaceWithoutAddress;
        break;
    case NetworkProblem::routeElsewhere:
        record.networkCause = tav::AttemptRecord::NetworkCause::routeElsewhere;
        break;
    case NetworkProblem::reportsBlocked:
        record.networkCause = tav::AttemptRecord::NetworkCause::reportsBlocked;
        break;
    }
    record.interfaceName = shared.controllerInterfaceName();
    record.reportPort =
        std::atoi(settings.reportPort != nullptr ? settings.reportPort : tav::net::kPollPort);
    // Written after the final state is posted, so a slow file system cannot
    // hold the screen; neither the result nor a lack of memory for the line
    // is looked at, since the attempt is what it was whether or not the log
    // could take it.
    try
    {
        tav::platform::statelog::appendLine(kAttemptLogApplication, kAttemptLogFile,
                                            tav::formatAttemptLine(record));
    }
    catch (const std::bad_alloc&)
    {
    }
}

AttemptResult HidUpdate::waitForLcdResult(bool hidSucceeded)
{
    if (hidSucceeded)
        return followLcdUntilStalled();
    // The attempt has failed already; the display unit gets a short while
    // to finish what it is doing before it is stopped.
    for (int i = 0; i < settings.lcdResultWaits && !threadShouldExit(); ++i)
        if (shared.lcdDoneEvent.wait(settings.lcdResultWaitMs))
            return static_cast<AttemptResult>(shared.lcdResult.load());
    return AttemptResult::failed;
}

AttemptResult HidUpdate::followLcdUntilStalled()
{
    // Success needs the display unit's own result. Its transfer ends by
    // itself (every wait in it is bounded), but it may take minutes while the
    // display unit writes its flash; only a transfer that stops moving
    // altogether is given up.
    const auto stallLimit = std::chrono::milliseconds(settings.lcdStallMs);
    auto lastMove = Clock::now();
    double lastProgress = shared.lcdProgress;
    while (!threadShouldExit())
    {
        if (shared.lcdDoneEvent.wait(settings.lcdResultWaitMs))
            return static_cast<AttemptResult>(shared.lcdResult.load());
        const auto now = Clock::now();
        if (shared.lcdProgress != lastProgress)
        {
            lastProgress = shared.lcdProgress;
            lastMove = now;
        }
        else if (now - lastMove >= stallLimit || !lcd.isRunning())
        {
            // A thread that ended has posted its result before, unless it
            // was stopped; what is still in the event is the answer.
            if (shared.lcdDoneEvent.wait(0))
                return static_cast<AttemptResult>(shared.lcdResult.load());
            return AttemptResult::failed;
        }
    }
    return AttemptResult::failed;
}

void HidUpdate::setHidProgress(double value)
{
    shared.hidProgress = value;
    if (settings.hidProgressObserver != nullptr)
        settings.hidProgressObserver(value);
}

std::optional<Reply> HidUpdate::exchange(int timeoutMs)
{
    const ReportLink::Reply outcome = link.sendAndWait(report, timeoutMs, reply);
    if (outcome == ReportLink::Reply::received)
        return readReply(reply);
    // A removal or arrival is no reply from the controller; it is kept as
    // such, so that the screen can tell the user to reconnect it.
    if (outcome == ReportLink::Reply::timedOut)
        shared.errors.record(UpdateError::noReply);
    else
        shared.errors.record(UpdateError::unexpectedReply, true);
    return std::nullopt;
}

AttemptResult HidUpdate::runHidUpdate()
{
    setHidProgress(0.0);
    if (files.payloadSize == 0)
    {
        shared.errors.record(UpdateError::emptyPackage);
        return AttemptResult::failed;
    }
    if (!sendBegin())
        return AttemptResult::failed;
    const bool recordsSent = sendRecords();
    signalHidDone();
    // The finish phase runs after a failed record phase too: once the begin
    // was accepted the controller is always told that the records are over.
    const bool finished = sendFinish();
    return recordsSent && finished ? AttemptResult::complete : AttemptResult::failed;
}

void HidUpdate::signalHidDone()
{
    if (shared.attemptRunning)
        shared.hidDoneEvent.signal();
}

bool HidUpdate::sendBegin()
{
    buildBeginReport(report, files.packageVersion, static_cast<std::uint32_t>(files.payloadSize),
                     files.records);
    const auto answer = exchange(settings.replyTimeoutMs);
    if (!answer)
        return false;
    if (!acceptsBegin(*answer))
    {
        shared.errors.record(UpdateError::beginRefused);
        return false;
    }
    return true;
}

bool HidUpdate::sendRecords()
{
    std::int64_t dataOffset = 0;
    for (int k = 0; k < hidproto::kRecordCount; ++k)
    {
        if (stopAsked())
            return false;
        const std::uint32_t size = files.records.size[k];
        std::vector<std::uint8_t> record;
        try
        {
            record.assign(static_cast<std::size_t>(size) + 1, 0xFF);
        }
        catch (const std::bad_alloc&)
        {
            shared.errors.record(UpdateError::noMemory);
            return false;
        }
        dataOffset =
            k == 0 ? kFirstRecordDataOffset : dataOffset + files.records.size[k - 1] + kRecordGap;
        if (!copyRecord(k, dataOffset, record))
        {
            shared.errors.record(UpdateError::packageUnreadable);
            return false;
        }
        if (files.records.update[k] == 0)
            continue;
        if (!sendRecord(k, record))
            return false;
    }
    return true;
}

bool HidUpdate::sendRecord(int k, const std::vector<std::uint8_t>& record)
{
    buildSelectReport(report, k);
    const auto selected = exchange(settings.replyTimeoutMs);
    if (!selected)
        return false;
    // A controller that does not want this record skips it; no error.
    if (!acceptsSelect(*selected))
        return true;

    const std::uint32_t size = files.records.size[k];
    const std::uint32_t count = dataReportCount(size);
    for (std::uint32_t j = 0; j < count; ++j)
    {
        if (stopAsked())
            return false;
        setHidProgress(chunkPercent / 100.0);
        const std::size_t from = static_cast<std::size_t>(j) * hidproto::kDataBytesPerReport;
        const std::size_t n = std::min<std::size_t>(hidproto::kDataBytesPerReport, size - from);
        buildDataReport(report, k, record.data() + from, n);
        const auto answer = exchange(settings.dataReplyTimeoutMs);
        if (!answer)
            return false;
        // Answered, whatever the answer: the controller has these bytes.
        shared.recordBytesSent += n;
        if (!acceptsData(*answer, j == count - 1))
        {
            shared.errors.record(UpdateError::unexpectedReply);
            return false;
        }
        chunkPercent = answer->percent;
    }
    return true;
}

bool HidUpdate::stopAsked()
{
    // A stop request whose wake-up met a real reply would otherwise go
    // unheard while the controller keeps answering. It fails the record phase
    // as the woken wait does; the finish report still goes out.
    if (!threadShouldExit())
        return false;
    shared.errors.record(UpdateError::unexpectedReply);
    return true;
}

bool HidUpdate::sendFinish()
{
    buildFinishReport(report);
    for (;;)
    {
        const auto answer = exchange(settings.replyTimeoutMs);
        if (!answer)
            return false;
        const FinishReply meaning = readFinishReply(*answer);
        if (meaning == FinishReply::unexpected)
        {
            shared.errors.record(UpdateError::unexpectedReply);
            return false;
        }
        setHidProgress(answer->percent / 100.0);
        wait(settings.finishPauseMs);
        if (meaning == FinishReply::complete || threadShouldExit())
            return true;
    }
}

bool HidUpdate::copyRecord(int k, std::int64_t offset, std::vector<std::uint8_t>& record) const
{
    const auto size = static_cast<std::size_t>(files.records.size[k]);
    if (size == 0)
        return true;
    // The package that passed its checks holds every record whole; anything
    // else is not the package that was checked, and nothing of it is sent.
    if (offset < 0 || static_cast<std::uint64_t>(offset) > files.packageSize ||
        files.packageSize - static_cast<std::size_t>(offset) < size)
        return false;
    std::memcpy(record.data(), files.package + offset, size);
    return true;
}

} // namespace tav::update
