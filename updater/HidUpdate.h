#pragma once

#include "net/WorkerThread.h"
#include "updater/AttemptRecord.h"
#include "updater/LcdTransfer.h"
#include "updater/UpdateAttempt.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace tav::update
{

// One update attempt on a thread of its own: the start check for a network
// to the controller, the display unit's transfer beside the HID transfer of
// the firmware package, the wait for the display unit's result, and a line
// in the user's attempt log. One attempt per object.
//
// Driven through small interfaces: the ReportLink sends each report and
// waits for its reply, the AttemptListener hears the start and the end, and
// the progress values and the first error are in state(). Both interfaces
// and `files` must outlive the object. stopThread() asks a running attempt
// to end; it ends once its current wait does (a ReportLink must be woken by
// its owner).
class HidUpdate final : public tav::WorkerThread
{
public:
    HidUpdate(const Settings& settings, const CheckedFiles& files, ReportLink& link,
              AttemptListener& listener);
    ~HidUpdate() override;

    // Facts for the attempt log that only the caller knows: the device
    // library's number of the controller and its firmware version at Start
    // (-1: unknown). Set before startThread.
    void setStartFacts(int hidNumber, int firmwareBefore);

    // The attempt on the calling thread; run() calls it on the object's own.
    void runAttempt();

    // The parts of the attempt, each on the attempt's thread.
    AttemptResult runHidUpdate();
    int checkDeviceNetwork() { return lcd.checkDeviceNetwork(*this); }
    // The record phase is over: releases the display unit's poll loop.
    void signalHidDone();

    AttemptState& state() { return shared; }
    const AttemptState& state() const { return shared; }
    LcdTransfer& lcdTransfer() { return lcd; }

private:
    void run() override { runAttempt(); }
    void endAttempt(AttemptResult result);
    // The attempt's wait for the display unit's result once the HID side
    // returned.
    AttemptResult waitForLcdResult(bool hidSucceeded);
    AttemptResult followLcdUntilStalled();

    // The HID transfer's steps; false when the step failed (its error is
    // recorded).
    bool sendBegin();
    bool sendRecords();
    bool sendRecord(int k, const std::vector<std::uint8_t>& record);
    bool sendFinish();
    // True (with the error recorded) once the attempt was asked to stop.
    bool stopAsked();
    // Sends `report` and returns the reply, or nothing (with the error that
    // a missing reply stands for recorded).
    std::optional<Reply> exchange(int timeoutMs);
    bool copyRecord(int k, std::int64_t offset, std::vector<std::uint8_t>& record) const;
    void setHidProgress(double value);

    void beginAttemptRecord();
    enum class AttemptEnd
    {
        failed,
        complete,
        // The system is ending the program mid-attempt.
        interrupted
    };
    // Writes the attempt's line once; a later call writes nothing. Safe on
    // any thread while the attempt runs.
    void writeAttemptRecord(AttemptEnd end);

    const Settings settings;
    const CheckedFiles& files;
    ReportLink& link;
    AttemptListener& listener;
    AttemptState shared;
    std::uint8_t report[hidproto::kReportSize] = {};
    std::uint8_t reply[hidproto::kReportSize] = {};
    // The percentage of the last accepted data reply, kept across records.
    double chunkPercent = 0.0;
    int startHidNumber = -1;
    int startFirmware = -1;
    // What is known at Start; written before the attempt's threads begin.
    tav::AttemptRecord attemptRecord;
    std::atomic<bool> attemptLogged{false};
    std::chrono::steady_clock::time_point attemptStart;
    // Declared last: its threads stop before the members above go.
    LcdTransfer lcd;
};

} // namespace tav::update
