#include "updater/EndRequests.h"

namespace tav::update
{

EndAnswer EndRequests::take(EndRequest request, bool attemptRunning)
{
    if (!attemptRunning)
    {
        ending_ = true;
        endingRequest_ = request;
        return EndAnswer::endNow;
    }
    if (request == EndRequest::hangup)
        return EndAnswer::goOn;
    ++asked_;
    if (request == EndRequest::closing && !givenUp_)
        asked_ = 2;
    ending_ = true;
    if (asked_ == 1)
    {
        endingRequest_ = request;
        return EndAnswer::warn;
    }
    if (asked_ == 2)
    {
        givenUp_ = true;
        endingRequest_ = request;
        return EndAnswer::giveUp;
    }
    return EndAnswer::givingUp;
}

} // namespace tav::update
