// How a later start reaches the running instance on Windows: the framework's
// own mechanism. Before initialise() a start takes a named mutex; a start
// that finds it held broadcasts its command line to the running instance's
// message window and ends, and the running one gets anotherInstanceStarted
// on its message thread. Nothing to listen to here.

#include "app/Application.h"

bool Application::moreThanOneInstanceAllowed()
{
    return false;
}

void Application::listenForOtherInstances() {}

void Application::stopListening() {}
