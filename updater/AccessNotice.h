#pragma once

// Telling the user that the controller's node may not be opened by them
// (HidCtrl::checkAccess): one plain line on stderr, "<program>: <advice>",
// and one line in the attempt log (AttemptRecord.h, formatNoAccessLine).
// Each node is told once per process, since the advice does not change
// while the program waits for the user; a node that is found denied again
// after it was granted (a replug) is told again. Any thread; blocks as the
// attempt log's few file-system calls do.

#include "platform/HidTransport.h"

#include <vector>

namespace tav::update
{

void tellDeniedNodes(const char* programName,
                     const std::vector<tav::platform::hid::DeniedNode>& denied);

} // namespace tav::update
