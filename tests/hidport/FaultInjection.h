#pragma once

// Failures where they really come from: the test process stands in for a
// system out of memory or out of threads, so that an allocation or a thread
// start that the device library, or the C++ runtime on its behalf, makes
// fails exactly where it would. Armed per thread: only what the arming
// thread does while armed fails, never the work of the presenters' or the
// library's own threads.
//
// How it reaches the library depends on how the system links it:
//  - POSIX: the test program replaces the global operator new and
//    interposes pthread_create (which std::thread calls); the dynamic linker
//    binds the shared libraries' calls to those definitions as well
//    (FaultInjectionPosix.cpp).
//  - Windows: every DLL carries its own C++ runtime and threads library
//    (linked statically), so nothing the program defines reaches them.
//    Their calls leave for the system through their import tables, where
//    the program puts itself in front of the C runtime's malloc (behind
//    operator new) and _beginthreadex (behind pthread_create) of the device
//    library and the messaging library (FaultInjectionWindows.cpp).
// The program's own operator new counts and fails alike on both, so that a
// test sees when it allocated while armed.

#include <string>

namespace fault
{

// Allocations this thread may still make before one fails; -1: none fails.
extern thread_local long allocationsBeforeFailure;
// Set when an armed allocation failed.
extern thread_local bool allocationFailed;
// Thread starts on this thread that are still to fail, as pthread_create
// or _beginthreadex fail when a process or the system is out of threads.
extern thread_local int threadStartsToFail;

// For the interposers: whether the calling thread's allocation or thread
// start now in progress is to fail (and counts it).
bool allocationFails() noexcept;
bool threadStartFails() noexcept;

// Empty when failures armed here reach the device library and the messaging
// library; otherwise why they cannot.
std::string whyNotReached();

} // namespace fault
