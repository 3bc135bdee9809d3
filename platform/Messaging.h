#ifndef TAV_PLATFORM_MESSAGING_H
#define TAV_PLATFORM_MESSAGING_H

/*
 * Window messaging: hidden windows, window classes, posted messages and the
 * per-thread message queue.
 *
 * This is a shared library of its own (libtavmsg.so) because the program's
 * hidden callback window and the device library's notification window live
 * in two binaries and must meet in ONE registry: the device library posts
 * to a window the program created. The API has C linkage so the library
 * stays stable whichever binary was built when.
 *
 * Model
 * - A window belongs to the thread that created it. Its procedure only ever
 *   runs on that thread, through tavDispatchMessage / tavPumpMessages /
 *   tavSendMessage called there.
 * - Every thread that creates a window (or asks for its queue descriptor)
 *   gets one message queue. Posting from any thread appends to the owner
 *   thread's queue and wakes it: the descriptor of tavThreadQueueFd() is
 *   readable exactly while that queue holds a message.
 * - Ordering: each queue is one FIFO. Messages one thread posts to windows
 *   of one owner thread are dispatched in posting order; posts from several
 *   threads interleave in the order they reached the queue.
 * - Bound: a queue holds at most TAV_MSG_QUEUE_LIMIT messages; posting to a
 *   full queue fails (returns 0) and nothing is queued. A device sending
 *   several hundred reports per second fills it only if its owner thread
 *   stops pumping for many seconds.
 * - Handles are registry ids, never pointers: ids come from a counter that
 *   is never reused in the life of the process, so a stale or garbage
 *   handle is looked up, found missing and rejected (0 / NULL results).
 * - No internal lock is held while a window procedure runs, so a procedure
 *   may post, send, create and destroy windows (its own included).
 * - When a thread ends, its windows are destroyed (their procedures are not
 *   called), the messages still queued for them are dropped and its queue
 *   descriptor is closed. Posting to those windows then fails. Calls made
 *   from a thread after its clean-up has run (from other thread-exit
 *   handlers) fail like calls on a missing window.
 * - Window classes are process-wide (there are no module instances): two
 *   binaries in one process must use different class names.
 * - Not fork-safe: a forked child must not use windows of its parent.
 *
 * Nothing here blocks except tavGetMessage (up to its time-out) and the
 * window procedures that dispatch calls. Every call may be made from any
 * thread unless its comment says "owner thread only".
 *
 * On Windows (tavmsg.dll) the windows are real message-only windows of
 * real window classes, and a thread's queue is its system message queue:
 * - Handles stay registry ids (the registry lives in the DLL), so the rules
 *   above on stale and reused handles hold although the system reuses its
 *   own window handles.
 * - The procedure sees every message the window gets once tavCreateWindow
 *   has returned, except the destroy messages, which go to the system's
 *   default procedure. A system WM_DEVICECHANGE arrives with lParam
 *   pointing to a TavDevBroadcastInterface translated from the system's
 *   header (interface name in UTF-8), valid until the procedure returns.
 * - The bound of a queue is the system's own limit of posted messages per
 *   thread (10000 by default, TAV_MSG_QUEUE_LIMIT).
 * - tavPeekMessage, tavGetMessage and tavPumpMessages take the thread's
 *   system queue: messages of other windows of the thread met on the way
 *   are dispatched to them at once and are not counted or returned;
 *   messages left for destroyed windows are dropped. A quit request stops
 *   the take (it stays pending for the thread's own loop).
 * - tavThreadQueueFd returns -1: there is no descriptor; a thread waits
 *   in tavGetMessage, and a thread running the system's loop (JUCE's on
 *   the message thread) dispatches these windows with everything else.
 * - A thread's windows are destroyed by the system when it ends; the
 *   registry forgets them as the thread leaves, from DLL_THREAD_DETACH.
 */

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
/* A DLL exports what it marks; its users import it. */
#if defined(TAV_MSG_BUILDING)
#define TAV_MSG_API __declspec(dllexport)
#else
#define TAV_MSG_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define TAV_MSG_API __attribute__((visibility("default")))
#else
#define TAV_MSG_API
#endif

/* Through macros, so that formatters do not indent the whole API. */
#ifdef __cplusplus
#define TAV_MSG_BEGIN_DECLS                                                                        \
    extern "C"                                                                                     \
    {
#define TAV_MSG_END_DECLS }
#else
#define TAV_MSG_BEGIN_DECLS
#define TAV_MSG_END_DECLS
#endif

TAV_MSG_BEGIN_DECLS

/* Windows-compatible message numbers and device-change events. */
#define TAV_WM_DEVICECHANGE 0x0219u
#define TAV_WM_USER 0x0400u

#define TAV_DBT_DEVNODES_CHANGED 0x0007u
#define TAV_DBT_DEVICEARRIVAL 0x8000u
#define TAV_DBT_QUERYREMOVEDEVICE 0x8001u
#define TAV_DBT_QUERYREMOVEFAILED 0x8002u
#define TAV_DBT_REMOVEPENDING 0x8003u
#define TAV_DBT_REMOVECOMPLETE 0x8004u

#define TAV_DBT_DEVTYP_DEVICEINTERFACE 5u

/* Maximum number of messages waiting in one thread's queue. */
#define TAV_MSG_QUEUE_LIMIT 10000

/* Longest window class name accepted, in bytes. */
#define TAV_MSG_CLASS_NAME_MAX 255

/* Room for an interface path in a device-change header, NUL included. */
#define TAV_DEVICE_PATH_MAX 512

/* GUID_DEVINTERFACE_USB_DEVICE {A5DCBF10-6530-11D2-901F-00C04FB951ED} in
 * the in-memory layout of a Windows GUID (first three fields little-endian),
 * as an initialiser for TavDevBroadcastInterface.classGuid. */
#define TAV_GUID_DEVINTERFACE_USB_DEVICE_INIT                                                      \
    {                                                                                              \
        0x10, 0xBF, 0xDC, 0xA5, 0x30, 0x65, 0xD2, 0x11, 0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51,  \
            0xED                                                                                   \
    }

/* A window handle: a registry id. 0 is never a window. */
typedef uintptr_t TavWindow;

typedef intptr_t (*TavWindowProc)(TavWindow window, uint32_t message, uintptr_t wParam,
                                  intptr_t lParam);

/* A message taken from the calling thread's queue. */
typedef struct TavMsg
{
    TavWindow window;
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
    /* Opaque. Non-zero when lParam points to memory the library owns (a
     * device-change header); see tavDispatchMessage and tavDiscardMessage. */
    uint64_t payload;
} TavMsg;

/* The broadcast header a WM_DEVICECHANGE message's lParam points to. */
typedef struct TavDevBroadcastInterface
{
    uint32_t size;       /* sizeof(TavDevBroadcastInterface) */
    uint32_t deviceType; /* TAV_DBT_DEVTYP_DEVICEINTERFACE for interface events */
    uint8_t classGuid[16];
    char name[TAV_DEVICE_PATH_MAX]; /* interface path, NUL-terminated */
} TavDevBroadcastInterface;

/* Registers a window class. Returns 1, or 0 when the name is NULL, empty or
 * longer than TAV_MSG_CLASS_NAME_MAX, the procedure is NULL, or a class of
 * that name is already registered (the existing class stays as it was). */
TAV_MSG_API int tavRegisterClass(const char* className, TavWindowProc proc);

/* Unregisters a class. Returns 1, or 0 when no such class is registered or
 * windows of it still exist (destroy them first). */
TAV_MSG_API int tavUnregisterClass(const char* className);

/* Creates a hidden window of a registered class, owned by the calling
 * thread (whose queue is created here if it has none). `title` may be NULL
 * (empty title); it is copied. `userData` is stored, never dereferenced.
 * Returns the handle, or 0 when the class is not registered or the queue
 * cannot be created. */
TAV_MSG_API TavWindow tavCreateWindow(const char* className, const char* title, void* userData);

/* Destroys a window. Owner thread only: from any other thread it returns 0
 * and changes nothing. Messages still queued for the window are dropped
 * (device-change headers among them are freed); its procedure is not
 * called. Returns 1, or 0 for a missing window or a foreign thread. A
 * procedure may destroy its own window while it runs. */
TAV_MSG_API int tavDestroyWindow(TavWindow window);

/* 1 while the window exists, else 0. */
TAV_MSG_API int tavIsWindow(TavWindow window);

/* The userData given at creation, or NULL for a missing window. */
TAV_MSG_API void* tavGetWindowUserData(TavWindow window);

/* Copies the title, truncated to size - 1 bytes and NUL-terminated, into
 * `buffer`. Returns the number of bytes copied without the NUL; 0 (with an
 * empty buffer when size > 0) for a missing window, a NULL buffer or
 * size <= 0. */
TAV_MSG_API int tavGetWindowText(TavWindow window, char* buffer, int size);

/* Appends a message to the owner thread's queue and wakes that thread.
 * Never blocks on the owner. Returns 1 when queued, 0 when the window does
 * not exist (0, stale or garbage handle; owner thread ended) or its queue
 * holds TAV_MSG_QUEUE_LIMIT messages. lParam is passed through untouched:
 * memory it points to stays the poster's (use tavPostDeviceChange for a
 * device-change header). */
TAV_MSG_API int tavPostMessage(TavWindow window, uint32_t message, uintptr_t wParam,
                               intptr_t lParam);

/* Posts TAV_WM_DEVICECHANGE with wParam = event. The library copies
 * `header` (NULL posts lParam 0, as for TAV_DBT_DEVNODES_CHANGED); it sets
 * the copy's size and NUL-terminates its name. lParam of the delivered
 * message points to that copy, which the library owns and frees after the
 * procedure returns from its dispatch, or when the message is dropped or
 * discarded. The procedure must not keep the pointer. Returns as
 * tavPostMessage. */
TAV_MSG_API int tavPostDeviceChange(TavWindow window, uint32_t event,
                                    const TavDevBroadcastInterface* header);

/* Calls the window's procedure directly and returns its result. Owner
 * thread only: calls across threads are not supported; from another thread,
 * or for a missing window, it returns 0 without calling anything. */
TAV_MSG_API intptr_t tavSendMessage(TavWindow window, uint32_t message, uintptr_t wParam,
                                    intptr_t lParam);

/* The default procedure: does nothing and returns 0. */
TAV_MSG_API intptr_t tavDefWindowProc(TavWindow window, uint32_t message, uintptr_t wParam,
                                      intptr_t lParam);

/* The calling thread's queue descriptor (created on first use, close-on-
 * exec). Poll it for POLLIN: readable exactly while the queue holds a
 * message. Owned by the library: do not read, write or close it. Valid
 * until the thread ends. Returns -1 when it cannot be created. */
TAV_MSG_API int tavThreadQueueFd(void);

/* Takes the oldest message of the calling thread's queue without waiting.
 * Returns 1 and fills *out, or 0 when the queue is empty or out is NULL.
 * A message taken with a non-zero payload must then be passed to
 * tavDispatchMessage or tavDiscardMessage, or its header lives until the
 * thread ends. */
TAV_MSG_API int tavPeekMessage(TavMsg* out);

/* Takes the oldest message, waiting up to timeoutMs (-1: no limit) for one
 * to be posted. Returns 1 and fills *out, 0 on time-out, -1 when out is NULL
 * or the thread's queue cannot be created. Blocks. Same payload rule as
 * tavPeekMessage. */
TAV_MSG_API int tavGetMessage(TavMsg* out, int timeoutMs);

/* Calls the procedure of msg->window with the message and returns its
 * result. Calls nothing and returns 0 when the window no longer exists or
 * belongs to another thread, or when the message's header was already
 * dispatched or discarded (so dispatching a copy twice is harmless). Frees
 * the message's header after the procedure returns. */
TAV_MSG_API intptr_t tavDispatchMessage(const TavMsg* msg);

/* Frees what a taken message carries without dispatching it. Harmless for
 * messages without a payload and for a second call. */
TAV_MSG_API void tavDiscardMessage(const TavMsg* msg);

/* Dispatches the messages that were queued when the call began, at most
 * maxMessages of them (maxMessages <= 0: no limit). Messages posted while it
 * runs (by the procedures themselves too) wait for a later pump, so one
 * pump always ends. Returns the number of messages taken. */
TAV_MSG_API int tavPumpMessages(int maxMessages);

#if defined(_WIN32)
/* The system window behind a handle (an HWND), for system calls that take
 * one, such as registering it for device notifications; NULL for a missing
 * window. Valid only while the window exists. */
TAV_MSG_API void* tavSystemWindow(TavWindow window);
#endif

TAV_MSG_END_DECLS

#endif /* TAV_PLATFORM_MESSAGING_H */
