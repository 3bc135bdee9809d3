#pragma once

// Telling the user that the controller's node may not be opened by them
// (HidCtrl::checkAccess): one plain line on stderr, "<program>: <advice>",
// and one line in the attempt log (AttemptRecord.h, formatNoAccessLine).
// Each node is told once per process, since the advice does not change
// while the program waits for the user; a node that is found denied again
// after it was granted (a replug) is told again. Any thread; blocks as the
// attempt log's few file-system calls do.

#include "platform/HidTransport.h"

#include <string>
#include <vector>

namespace tav::update
{

void tellDeniedNodes(const char* programName,
                     const std::vector<tav::platform::hid::DeniedNode>& denied);

// What a window tells a user whose controller another updater holds
// (HidCtrl::inUseElsewhere): who that may be, and that the window goes on by
// itself once the controller is free. One line, without the program's name.
std::string controllerInUseAdvice();

// Tells that advice as tellDeniedNodes tells its own: "<program>: <advice>"
// on stderr and "result=in-use" in the attempt log (formatInUseLine), once
// while `inUse` stays true; after a call with `inUse` false (the other
// updater let go) it is told again when the controller is taken again.
// Any thread.
void tellControllerInUse(const char* programName, bool inUse);

} // namespace tav::update
