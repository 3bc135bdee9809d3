#pragma once

// What the progress listener hands its reports to: a progress value from 0
// to 100, or -1 for an error report. Called on the listener's thread.
class ReportReceiver
{
public:
    virtual ~ReportReceiver() = default;
    virtual void listenReport(int value) = 0;
};
