// A windowed program on Windows gets no console signals; the end of the
// session is declined during an update by the session guard
// (platform/SessionGuard.h) instead.

#include "app/Application.h"

void Application::listenForEndRequests() {}

void Application::stopListeningForEndRequests() {}
