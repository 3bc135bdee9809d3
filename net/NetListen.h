#pragma once

#include "net/NetToolkit.h"
#include "net/ReportReceiver.h"
#include "net/WorkerThread.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

// Receives the controller's progress and error reports on the PC's port
// 10002, one report per connection, and hands them to its owner. Asked to
// stop, it ends its accept or receive at once.
//
// The port is opened by openPort() on the caller's thread, before the
// controller is asked for a report, and stays open across passes of the
// thread until closePort(): a controller that reports once and does not retry
// finds it listening even while the thread is being started again. run()
// opens it itself when nobody did.
class NetListen final : public tav::WorkerThread
{
public:
    NetListen();
    ~NetListen() override;

    // Only connections from this peer (IPv4, network byte order) are read;
    // others are dropped while the listener keeps waiting. 0 reads any peer.
    void setAllowedPeer(std::uint32_t address) { allowedPeer = address; }
    // The port to listen on; the product's poll port unless set.
    void setPort(const char* newPort) { port = newPort; }
    // Where to listen: the controller's interface and our address on it
    // where they are known; null (the default) listens on every address.
    // Takes effect at the next openPort(); only while the port is closed.
    void setLocalLink(const tav::net::LocalLink* via)
    {
        const std::lock_guard<std::mutex> lock(portMutex);
        linkKnown = via != nullptr;
        if (via != nullptr)
            link = *via;
    }
    tav::net::NetInterrupt& interrupt() { return netInterrupt; }

    // Opens the report port unless it is open; false when it cannot be had.
    // `interrupt` ends a bind that waits for a busy port. Not while the
    // thread runs closePort().
    bool openPort(const tav::net::NetInterrupt* interrupt = nullptr);
    // Closes the port; only while the thread is not running.
    void closePort();
    bool isPortOpen() const { return listener.load() >= 0; }

    // What a report says: 0..100 a progress value, -1 an error report, -2 a
    // text to ignore. `text` is zero-terminated.
    static int classifyReport(const char* text);

    int capacity = 256;
    std::unique_ptr<char[]> buffer;
    int lastValue = 0;
    ReportReceiver* owner = nullptr;

private:
    void run() override;
    void exitSignalSent() override;

    tav::net::NetInterrupt netInterrupt;
    std::atomic<std::uint32_t> allowedPeer{0};
    std::atomic<const char*> port{nullptr};
    // Guarded by portMutex.
    tav::net::LocalLink link;
    bool linkKnown = false;
    std::mutex portMutex; // serialises openPort/closePort
    std::atomic<int> listener{-1};
};
