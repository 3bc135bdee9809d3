// The Windows backend of HidTransport.h: the HID class driver through
// SetupAPI and hid.dll.
//
// Interface paths are the device interface paths SetupAPI gives for the HID
// interface class (\\?\hid#vid_1209&pid_000e&mi_00#...#{4d1e55b2-...}). For
// a USB device without a serial number the instance part is built from the
// port, so the path survives a replug on the same port, and it holds the
// lower-case "vid_vvvv&pid_pppp" of the USB IDs.
//
// Describing: the system keeps the report descriptor to itself and answers
// with HIDP_CAPS and HIDP_VALUE_CAPS instead; HidCapsRecords.h turns those
// into the records the descriptor parser gives elsewhere. An open describes
// the device at once (preparsed data, attributes, caps, value caps), as
// every user of a handle needs that first, and fails if it cannot.
//
// Opening: CreateFile with no access rights for Access::none (enough for
// HidD_ and HidP_ calls, and allowed even on devices the system holds, such
// as keyboards), GENERIC_READ or GENERIC_WRITE otherwise; shared for reading
// and writing, or not at all for an exclusive open. Every handle is
// overlapped, so that a read can wait with a time-out and a cancel.
//
// Reads: one overlapped ReadFile at a time, into a buffer of the device's
// InputReportByteLength (the class driver refuses smaller ones). A time-out
// or a cancel leaves that read pending on the handle, and the next read()
// waits for it again, so no report that arrived meanwhile is lost; closing
// cancels it (CancelIoEx) and waits for it to end before its buffer and
// OVERLAPPED go. The report-ID byte leads every report, 0 for a device
// without report IDs, exactly as HidTransport.h wants it.
//
// Hot-plug: the system tells windows, not threads, about device interfaces
// (RegisterDeviceNotification). A watch therefore runs a thread of its own
// with a message-only window registered for the HID interface class; every
// arrival or removal makes it list the present interfaces again and report
// the difference, so paths are spelled as enumerate() spells them and an
// event lost in a burst is made up for by the next.

#include "platform/HidTransport.h"

#include "base/ErrorText.h"
#include "hidformat/HidCapsRecords.h"
#include "hidformat/HidDescriptor.h"
#include "platform/windows/WindowsErrorText.h"

#define WIN32_LEAN_AND_MEAN
// libstdc++ defines it already on this system; windows.h must see it.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <dbt.h>
#include <setupapi.h>
// It declares C functions (its own and hidpi.h's) without saying so.
extern "C"
{
#include <hidsdi.h>
}

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace tav::platform::hid
{

namespace
{

// A walk of the interface list ends with ERROR_NO_MORE_ITEMS; any other
// failure skips that index. The bound only keeps a system that fails every
// index from walking for ever.
constexpr DWORD kMaxInterfaceIndex = 4096;

constexpr char kWatchWindowClass[] = "TavHidTransportWatch";

// ERROR_NO_SUCH_DEVICE, which not every SDK's winerror.h names.
constexpr DWORD kErrorNoSuchDevice = 433;

// Asks the watch's window to unregister, close and end its thread.
constexpr UINT kStopWatchMessage = WM_APP + 1;

struct HandleCloser
{
    void operator()(HANDLE h) const noexcept
    {
        if (h && h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

struct DevInfoListDestroyer
{
    void operator()(HDEVINFO set) const noexcept
    {
        if (set && set != INVALID_HANDLE_VALUE)
            SetupDiDestroyDeviceInfoList(set);
    }
};
using UniqueDevInfoList = std::unique_ptr<void, DevInfoListDestroyer>;

struct PreparsedDataFreer
{
    void operator()(PHIDP_PREPARSED_DATA data) const noexcept
    {
        if (data)
            HidD_FreePreparsedData(data);
    }
};
using UniquePreparsedData = std::unique_ptr<_HIDP_PREPARSED_DATA, PreparsedDataFreer>;

bool isValid(HANDLE h)
{
    return h != nullptr && h != INVALID_HANDLE_VALUE;
}

// The codes a read or write on a handle gets once its device has left: the
// class driver completes with STATUS_DEVICE_NOT_CONNECTED, and some drivers
// with a general failure or by aborting what is pending. This backend cancels
// its own I/O only when the handle closes, so an abort seen by a read is the
// device's doing.
bool isGoneError(DWORD code)
{
    switch (code)
    {
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEV_NOT_EXIST:
    case kErrorNoSuchDevice:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_BAD_COMMAND:
    case ERROR_GEN_FAILURE:
    case ERROR_OPERATION_ABORTED:
        return true;
    default:
        return false;
    }
}

GUID hidInterfaceClass()
{
    GUID guid;
    HidD_GetHidGuid(&guid);
    return guid;
}

// The path of one interface of the set; false when the interface has gone
// since the set was built.
bool interfacePath(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& data, std::string& out)
{
    DWORD size = 0;
    SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &size, nullptr);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER ||
        size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A))
        return false;
    // DWORD elements keep the structure's alignment.
    std::vector<DWORD> storage((size + sizeof(DWORD) - 1) / sizeof(DWORD), 0);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.data());
    // The size of the fixed part, not of the whole buffer.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (!SetupDiGetDeviceInterfaceDetailA(set, &data, detail, size, nullptr, nullptr))
        return false;
    const std::size_t room = size - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
    const char* path = detail->DevicePath;
    out.assign(path, ::strnlen(path, room));
    return !out.empty();
}

// The paths of the HID interfaces present now, in the walk's order.
bool listPaths(std::vector<std::string>& out, std::string* error)
{
    out.clear();
    GUID guid = hidInterfaceClass();
    UniqueDevInfoList set(
        SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (!isValid(set.get()))
    {
        setError(error, windowsErrorText("SetupDiGetClassDevs (HID interfaces)", GetLastError()));
        return false;
    }
    for (DWORD index = 0; index < kMaxInterfaceIndex; ++index)
    {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        if (!SetupDiEnumDeviceInterfaces(set.get(), nullptr, &guid, index, &data))
        {
            if (GetLastError() == ERROR_NO_MORE_ITEMS)
                break;
            continue;
        }
        std::string path;
        if (interfacePath(set.get(), data, path))
            out.push_back(std::move(path));
    }
    return true;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The USB interface number that the path names ("&mi_nn"), -1 when none: a
// device with one interface has none in its path.
int interfaceNumberOf(const std::string& path)
{
    for (std::size_t at = path.find('&'); at != std::string::npos; at = path.find('&', at + 1))
    {
        if (at + 5 >= path.size() || (path[at + 1] != 'm' && path[at + 1] != 'M') ||
            (path[at + 2] != 'i' && path[at + 2] != 'I') || path[at + 3] != '_')
            continue;
        const int high = hexDigit(path[at + 4]);
        const int low = hexDigit(path[at + 5]);
        if (high >= 0 && low >= 0)
            return high * 16 + low;
    }
    return -1;
}

UniqueHandle openPath(const std::string& path, DWORD access, bool exclusive, std::string* error)
{
    // CreateFileA stops at a NUL: such a path would open another name.
    if (path.empty() || path.find('\0') != std::string::npos)
    {
        setError(error, "not present: " + path);
        return nullptr;
    }
    const DWORD share = exclusive ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE;
    HANDLE h = CreateFileA(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    if (isValid(h))
        return UniqueHandle(h);
    const DWORD err = GetLastError();
    switch (err)
    {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DEVICE_NOT_CONNECTED:
        setError(error, windowsErrorText("not present: " + path, err));
        break;
    case ERROR_SHARING_VIOLATION:
        setError(error, (exclusive ? "in use, cannot open exclusively: "
                                   : "opened exclusively elsewhere: ") +
                            path);
        break;
    default:
        setError(error, windowsErrorText("open " + path, err));
        break;
    }
    return nullptr;
}

bool readAttributes(HANDLE h, const std::string& path, Attributes& out, std::string* error)
{
    HIDD_ATTRIBUTES a{};
    a.Size = sizeof a;
    if (!HidD_GetAttributes(h, &a))
    {
        setError(error, windowsErrorText("HidD_GetAttributes " + path, GetLastError()));
        return false;
    }
    out.vendorId = a.VendorID;
    out.productId = a.ProductID;
    out.versionNumber = a.VersionNumber;
    return true;
}

hidp::Caps fromSystem(const HIDP_CAPS& c)
{
    hidp::Caps r;
    r.usage = c.Usage;
    r.usagePage = c.UsagePage;
    r.inputReportByteLength = c.InputReportByteLength;
    r.outputReportByteLength = c.OutputReportByteLength;
    r.featureReportByteLength = c.FeatureReportByteLength;
    r.numberLinkCollectionNodes = c.NumberLinkCollectionNodes;
    r.numberInputButtonCaps = c.NumberInputButtonCaps;
    r.numberInputValueCaps = c.NumberInputValueCaps;
    r.numberInputDataIndices = c.NumberInputDataIndices;
    r.numberOutputButtonCaps = c.NumberOutputButtonCaps;
    r.numberOutputValueCaps = c.NumberOutputValueCaps;
    r.numberOutputDataIndices = c.NumberOutputDataIndices;
    r.numberFeatureButtonCaps = c.NumberFeatureButtonCaps;
    r.numberFeatureValueCaps = c.NumberFeatureValueCaps;
    r.numberFeatureDataIndices = c.NumberFeatureDataIndices;
    return r;
}

hidp::ValueCaps fromSystem(const HIDP_VALUE_CAPS& c)
{
    hidp::ValueCaps r;
    r.usagePage = c.UsagePage;
    r.reportId = c.ReportID;
    r.isAlias = c.IsAlias;
    r.bitField = c.BitField;
    r.linkCollection = c.LinkCollection;
    r.linkUsage = c.LinkUsage;
    r.linkUsagePage = c.LinkUsagePage;
    r.isRange = c.IsRange;
    r.isStringRange = c.IsStringRange;
    r.isDesignatorRange = c.IsDesignatorRange;
    r.isAbsolute = c.IsAbsolute;
    r.hasNull = c.HasNull;
    r.bitSize = c.BitSize;
    r.reportCount = c.ReportCount;
    r.unitsExp = c.UnitsExp;
    r.units = c.Units;
    r.logicalMin = c.LogicalMin;
    r.logicalMax = c.LogicalMax;
    r.physicalMin = c.PhysicalMin;
    r.physicalMax = c.PhysicalMax;
    // The union's first two words, whichever member IsRange selects.
    r.usageWord0 = c.Range.UsageMin;
    r.usageWord1 = c.Range.UsageMax;
    return r;
}

// HidP_GetValueCaps for one report kind, `announced` entries.
bool valueCaps(HIDP_REPORT_TYPE type, USHORT announced, PHIDP_PREPARSED_DATA preparsed,
               std::vector<hidp::ValueCaps>& out, std::string* error)
{
    out.clear();
    if (announced == 0)
        return true;
    std::vector<HIDP_VALUE_CAPS> system(announced);
    USHORT length = announced;
    const NTSTATUS status = HidP_GetValueCaps(type, system.data(), &length, preparsed);
    if (status != HIDP_STATUS_SUCCESS)
    {
        setError(error,
                 "HidP_GetValueCaps: status " + std::to_string(static_cast<unsigned long>(status)));
        return false;
    }
    for (USHORT k = 0; k < std::min(length, announced); ++k)
        out.push_back(fromSystem(system[k]));
    return true;
}

bool readCapabilities(HANDLE h, const std::string& path, HidCollectionInfo& out, std::string* error)
{
    PHIDP_PREPARSED_DATA raw = nullptr;
    if (!HidD_GetPreparsedData(h, &raw))
    {
        setError(error, windowsErrorText("HidD_GetPreparsedData " + path, GetLastError()));
        return false;
    }
    UniquePreparsedData preparsed(raw);
    HIDP_CAPS system{};
    const NTSTATUS status = HidP_GetCaps(preparsed.get(), &system);
    if (status != HIDP_STATUS_SUCCESS)
    {
        setError(error, "HidP_GetCaps " + path + ": status " +
                            std::to_string(static_cast<unsigned long>(status)));
        return false;
    }
    const hidp::Caps caps = fromSystem(system);
    std::vector<hidp::ValueCaps> input;
    std::vector<hidp::ValueCaps> output;
    std::vector<hidp::ValueCaps> feature;
    if (!valueCaps(HidP_Input, system.NumberInputValueCaps, preparsed.get(), input, error) ||
        !valueCaps(HidP_Output, system.NumberOutputValueCaps, preparsed.get(), output, error) ||
        !valueCaps(HidP_Feature, system.NumberFeatureValueCaps, preparsed.get(), feature, error))
        return false;
    return hidp::toRecords(caps, {input.data(), input.size()}, {output.data(), output.size()},
                           {feature.data(), feature.size()}, out, error);
}

UniqueHandle makeEvent(bool manualReset, std::string* error)
{
    HANDLE h = CreateEventA(nullptr, manualReset ? TRUE : FALSE, FALSE, nullptr);
    if (!h)
    {
        setError(error, windowsErrorText("CreateEvent", GetLastError()));
        return nullptr;
    }
    return UniqueHandle(h);
}

class WindowsDevice final : public Device
{
public:
    WindowsDevice(Access access, UniqueHandle handle, Attributes attributes,
                  HidCollectionInfo records, UniqueHandle readEvent, UniqueHandle cancelEvent,
                  UniqueHandle writeEvent)
        : access_(access), handle_(std::move(handle)), attributes_(attributes),
          records_(std::move(records)), readEvent_(std::move(readEvent)),
          cancelEvent_(std::move(cancelEvent)), writeEvent_(std::move(writeEvent)),
          readBuffer_(access == Access::read ? records_.caps.inputReportByteLength : 0, 0)
    {
    }

    ~WindowsDevice() override
    {
        if (!pending_)
            return;
        // The pending read writes into readBuffer_ through overlapped_: both
        // must outlive it. Cancelled or not, it ends before this returns.
        CancelIoEx(handle_.get(), &overlapped_);
        DWORD ignored = 0;
        GetOverlappedResult(handle_.get(), &overlapped_, &ignored, TRUE);
    }

    WindowsDevice(const WindowsDevice&) = delete;
    WindowsDevice& operator=(const WindowsDevice&) = delete;

    bool attributes(Attributes& out, std::string*) override
    {
        out = attributes_;
        return true;
    }

    bool reportDescriptor(std::vector<std::uint8_t>& out, std::string* error) override
    {
        out.clear();
        setError(error, "the Windows HID layer does not hand out report descriptors; "
                        "the capabilities describe the device");
        return false;
    }

    bool capabilities(HidCollectionInfo& out, std::string*) override
    {
        out = records_;
        return true;
    }

    ReadStatus read(std::uint8_t* buffer, std::size_t size, std::size_t& received,
                    int timeoutMs) override
    {
        received = 0;
        if (access_ != Access::read || readBuffer_.empty())
            return ReadStatus::failed;
        if (reading_.exchange(true))
            return ReadStatus::failed;
        const ReadStatus status = readOne(buffer, size, received, timeoutMs);
        reading_.store(false);
        return status;
    }

    void cancelRead() override
    {
        if (cancelEvent_)
            SetEvent(cancelEvent_.get());
    }

    long write(const std::uint8_t* report, std::size_t size, std::string* error) override
    {
        if (access_ != Access::write)
        {
            setError(error, "not opened for writing");
            return -1;
        }
        const std::size_t length = records_.caps.outputReportByteLength;
        if (size == 0 || size > length)
        {
            setError(error, "report of " + std::to_string(size) +
                                " bytes; the device's output reports take " +
                                std::to_string(length));
            return -1;
        }
        std::lock_guard<std::mutex> lock(writeMutex_);
        // The class driver takes only whole reports of OutputReportByteLength
        // bytes, so a shorter one is padded with zeros as the device would
        // pad it anyway.
        std::vector<std::uint8_t> whole(length, 0);
        std::memcpy(whole.data(), report, size);
        OVERLAPPED overlapped{};
        overlapped.hEvent = writeEvent_.get();
        if (!WriteFile(handle_.get(), whole.data(), static_cast<DWORD>(length), nullptr,
                       &overlapped))
        {
            const DWORD err = GetLastError();
            if (err != ERROR_IO_PENDING)
                return writeFailed(err, error);
        }
        DWORD written = 0;
        if (!GetOverlappedResult(handle_.get(), &overlapped, &written, TRUE))
            return writeFailed(GetLastError(), error);
        if (written < size)
        {
            setError(error, "write: the device took " + std::to_string(written) + " of " +
                                std::to_string(size) + " bytes");
            return -1;
        }
        return static_cast<long>(size);
    }

private:
    static long writeFailed(DWORD err, std::string* error)
    {
        setError(error, windowsErrorText(isGoneError(err) ? "device gone" : "write", err));
        return -1;
    }

    ReadStatus readOne(std::uint8_t* buffer, std::size_t size, std::size_t& received, int timeoutMs)
    {
        if (!pending_)
        {
            overlapped_ = OVERLAPPED{};
            overlapped_.hEvent = readEvent_.get();
            // A read that completes at once sets the event too.
            if (!ReadFile(handle_.get(), readBuffer_.data(), static_cast<DWORD>(readBuffer_.size()),
                          nullptr, &overlapped_))
            {
                const DWORD err = GetLastError();
                if (err != ERROR_IO_PENDING)
                    return isGoneError(err) ? ReadStatus::gone : ReadStatus::failed;
            }
            pending_ = true;
        }
        // The cancel comes first: WaitForMultipleObjects reports the lowest
        // signalled index, so a cancel wins over a report that arrived at the
        // same time, and that report stays for the next read.
        const HANDLE waits[2] = {cancelEvent_.get(), readEvent_.get()};
        const DWORD wait = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
        switch (WaitForMultipleObjects(2, waits, FALSE, wait))
        {
        case WAIT_OBJECT_0:
            return ReadStatus::cancelled;
        case WAIT_TIMEOUT:
            return ReadStatus::timedOut;
        case WAIT_OBJECT_0 + 1:
            break;
        default:
            return ReadStatus::failed;
        }
        DWORD n = 0;
        const BOOL done = GetOverlappedResult(handle_.get(), &overlapped_, &n, FALSE);
        const DWORD err = done ? ERROR_SUCCESS : GetLastError();
        pending_ = false;
        if (!done)
            return isGoneError(err) ? ReadStatus::gone : ReadStatus::failed;
        if (n == 0)
            return ReadStatus::failed;
        received = std::min<std::size_t>(n, size);
        std::memcpy(buffer, readBuffer_.data(), received);
        return ReadStatus::report;
    }

    const Access access_;
    UniqueHandle handle_;
    const Attributes attributes_;
    const HidCollectionInfo records_;
    UniqueHandle readEvent_;   // manual-reset, as overlapped I/O wants it; Access::read only
    UniqueHandle cancelEvent_; // auto-reset: one cancel ends one read; Access::read only
    UniqueHandle writeEvent_;  // Access::write only
    // The read in flight, if any: pending_ and overlapped_ belong to the
    // thread inside read() (only one at a time) and to the destructor.
    std::vector<std::uint8_t> readBuffer_;
    OVERLAPPED overlapped_{};
    bool pending_ = false;
    std::atomic<bool> reading_{false};
    std::mutex writeMutex_;
};

class WindowsWatch final : public HotplugWatch
{
public:
    using Callback = std::function<void(HotplugEvent, const std::string&)>;

    explicit WindowsWatch(Callback callback) : callback_(std::move(callback)) {}

    // Starts the thread and waits until its window listens (or could not be
    // made). False, with the reason, when it could not; the thread has then
    // ended.
    bool start(std::string* error)
    {
        std::promise<std::string> ready;
        std::future<std::string> started = ready.get_future();
        // The thread owns the promise: set_value may still be at work in it
        // when this thread has gone on and left start().
        thread_ = std::thread([this, promise = std::move(ready)]() mutable { run(promise); });
        const std::string reason = started.get();
        if (reason.empty())
            return true;
        thread_.join();
        setError(error, reason);
        return false;
    }

    // Must not run on the watch's own thread (from inside the callback): it
    // joins that thread.
    ~WindowsWatch() override
    {
        if (!thread_.joinable())
            return;
        if (!PostMessageA(window_, kStopWatchMessage, 0, 0))
            PostThreadMessageA(threadId_, WM_QUIT, 0, 0);
        thread_.join();
    }

private:
    static HINSTANCE thisModule()
    {
        // The module this code lies in (the device library's DLL, or the
        // program), which owns the window class.
        HMODULE module = nullptr;
        GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                               GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCSTR>(&WindowsWatch::windowProc), &module);
        return module;
    }

    static bool registerClass(std::string& reason)
    {
        WNDCLASSEXA wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &WindowsWatch::windowProc;
        wc.hInstance = thisModule();
        wc.lpszClassName = kWatchWindowClass;
        if (RegisterClassExA(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS)
            return true;
        reason = windowsErrorText("RegisterClassEx", GetLastError());
        return false;
    }

    bool listen(std::string& reason)
    {
        threadId_ = GetCurrentThreadId();
        if (!registerClass(reason))
            return false;
        // Message-only: never shown, never in a broadcast, but registered
        // notifications still reach it.
        window_ = CreateWindowExA(0, kWatchWindowClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  thisModule(), this);
        if (!window_)
        {
            reason = windowsErrorText("CreateWindowEx (HID watch)", GetLastError());
            return false;
        }
        DEV_BROADCAST_DEVICEINTERFACE_A filter{};
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = hidInterfaceClass();
        notification_ = RegisterDeviceNotificationA(window_, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
        if (!notification_)
        {
            reason =
                windowsErrorText("RegisterDeviceNotification (HID interfaces)", GetLastError());
            return false;
        }
        return true;
    }

    // Read the list only now that the window listens, so that nothing
    // plugged in between is missed.
    bool listenAndList(std::string& reason)
    {
        if (!listen(reason))
            return false;
        std::vector<std::string> paths;
        if (!listPaths(paths, &reason))
            return false;
        known_.insert(paths.begin(), paths.end());
        return true;
    }

    void run(std::promise<std::string>& ready)
    {
        std::string reason;
        const bool listening = listenAndList(reason);
        ready.set_value(listening ? std::string() : reason);
        if (listening)
        {
            MSG msg;
            while (GetMessageA(&msg, nullptr, 0, 0) > 0)
                DispatchMessageA(&msg);
        }
        if (notification_)
            UnregisterDeviceNotification(notification_);
        if (window_)
            DestroyWindow(window_);
    }

    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
    {
        if (message == WM_NCCREATE)
        {
            const auto* create = reinterpret_cast<const CREATESTRUCTA*>(lParam);
            SetWindowLongPtrA(window, GWLP_USERDATA,
                              reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<WindowsWatch*>(GetWindowLongPtrA(window, GWLP_USERDATA));
        if (self && message == WM_DEVICECHANGE)
        {
            if (wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE)
                self->resync();
            return TRUE;
        }
        if (message == kStopWatchMessage)
        {
            // run() unregisters and destroys the window once the loop ends.
            PostQuitMessage(0);
            return 0;
        }
        return DefWindowProcA(window, message, wParam, lParam);
    }

    void resync()
    {
        std::vector<std::string> paths;
        if (!listPaths(paths, nullptr))
            return;
        std::set<std::string> now(paths.begin(), paths.end());
        const std::set<std::string> before = std::exchange(known_, now);
        for (const std::string& path : before)
            if (!now.count(path))
                callback_(HotplugEvent::removed, path);
        for (const std::string& path : now)
            if (!before.count(path))
                callback_(HotplugEvent::added, path);
    }

    Callback callback_;
    std::set<std::string> known_; // watch thread only
    HWND window_ = nullptr;
    HDEVNOTIFY notification_ = nullptr;
    DWORD threadId_ = 0;
    std::thread thread_;
};

class WindowsTransport final : public Transport
{
public:
    bool systemReportsChanges() const override { return true; }

    bool enumerate(std::vector<InterfaceInfo>& out, std::string* error) override
    {
        out.clear();
        std::vector<std::string> paths;
        if (!listPaths(paths, error))
            return false;
        for (std::string& path : paths)
        {
            // The IDs come from the device itself. An interface that cannot
            // be asked is leaving (or not a device at all) and is left out,
            // as a list taken a moment later would not have it.
            UniqueHandle h = openPath(path, 0, false, nullptr);
            Attributes a;
            if (!h || !readAttributes(h.get(), path, a, nullptr))
                continue;
            InterfaceInfo info;
            info.vendorId = a.vendorId;
            info.productId = a.productId;
            info.revision = a.versionNumber;
            info.interfaceNumber = interfaceNumberOf(path);
            info.path = std::move(path);
            out.push_back(std::move(info));
        }
        std::sort(out.begin(), out.end(),
                  [](const InterfaceInfo& a, const InterfaceInfo& b) { return a.path < b.path; });
        return true;
    }

    std::unique_ptr<Device> open(const std::string& path, Access access, bool exclusive,
                                 std::string* error) override
    {
        const DWORD rights = access == Access::read    ? GENERIC_READ
                             : access == Access::write ? GENERIC_WRITE
                                                       : 0;
        UniqueHandle h = openPath(path, rights, exclusive, error);
        if (!h)
            return nullptr;
        Attributes attributes;
        HidCollectionInfo records;
        if (!readAttributes(h.get(), path, attributes, error) ||
            !readCapabilities(h.get(), path, records, error))
            return nullptr;
        UniqueHandle readEvent;
        UniqueHandle cancelEvent;
        UniqueHandle writeEvent;
        if (access == Access::read)
        {
            if (records.caps.inputReportByteLength == 0)
            {
                setError(error, "no input reports: " + path);
                return nullptr;
            }
            readEvent = makeEvent(true, error);
            cancelEvent = makeEvent(false, error);
            if (!readEvent || !cancelEvent)
                return nullptr;
        }
        if (access == Access::write)
        {
            writeEvent = makeEvent(true, error);
            if (!writeEvent)
                return nullptr;
        }
        return std::make_unique<WindowsDevice>(access, std::move(h), attributes, std::move(records),
                                               std::move(readEvent), std::move(cancelEvent),
                                               std::move(writeEvent));
    }

    std::unique_ptr<HotplugWatch>
    watch(std::function<void(HotplugEvent, const std::string& path)> callback,
          std::string* error) override
    {
        auto watch = std::make_unique<WindowsWatch>(std::move(callback));
        if (!watch->start(error))
            return nullptr;
        return watch;
    }
};

} // namespace

// The HID class driver opens its interfaces to every user; a device another
// program holds exclusively is in use, not denied.
bool findDeniedTargets(std::vector<DeniedNode>& out, std::string*)
{
    out.clear();
    return true;
}

std::string deniedNodeAdvice(const DeniedNode& denied)
{
    return "This user may not open the TAV-MOL controller at " + denied.node +
           " for reading and writing, so it cannot be updated from here: start the updater in a "
           "session of a user who may.";
}

std::unique_ptr<Transport> makeWindowsHidTransport()
{
    return std::make_unique<WindowsTransport>();
}

std::unique_ptr<Transport> makeNativeTransport()
{
    return makeWindowsHidTransport();
}

} // namespace tav::platform::hid
