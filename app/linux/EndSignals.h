#pragma once

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and so in every
// thread it starts later: call first in main(), before anything starts a
// thread. The application then reads them on its message loop
// (Application::listenForEndRequests). False when the mask could not be set.
bool blockEndSignals();
