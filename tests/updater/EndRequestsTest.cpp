// What a request to end the program means during an update attempt and
// outside one, as sequences of requests and the answers each gets.

#include "updater/EndRequests.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

using tav::update::EndAnswer;
using tav::update::EndRequest;
using tav::update::EndRequests;

constexpr auto kInt = EndRequest::interrupt;
constexpr auto kTerm = EndRequest::terminate;
constexpr auto kHup = EndRequest::hangup;

struct Step
{
    EndRequest request;
    bool attemptRunning;
    EndAnswer answer;
};

struct Case
{
    const char* name;
    std::vector<Step> steps;
    bool endAfterAttempt;
    bool givenUp;
    EndRequest endingRequest;
};

TEST(EndRequests, AnswersFollowTheAttempt)
{
    const Case cases[] = {
        {"hang-ups never cut an attempt",
         {{kHup, true, EndAnswer::goOn},
          {kHup, true, EndAnswer::goOn},
          {kHup, true, EndAnswer::goOn}},
         false,
         false,
         kTerm},
        {"a terminate is the first Ctrl-C", {{kTerm, true, EndAnswer::warn}}, true, false, kTerm},
        {"two terminates give up",
         {{kTerm, true, EndAnswer::warn}, {kTerm, true, EndAnswer::giveUp}},
         true,
         true,
         kTerm},
        {"a terminate, then Ctrl-C gives up by Ctrl-C",
         {{kTerm, true, EndAnswer::warn}, {kInt, true, EndAnswer::giveUp}},
         true,
         true,
         kInt},
        {"hang-ups in between count for nothing",
         {{kInt, true, EndAnswer::warn},
          {kHup, true, EndAnswer::goOn},
          {kInt, true, EndAnswer::giveUp},
          {kTerm, true, EndAnswer::givingUp},
          {kHup, true, EndAnswer::goOn}},
         true,
         true,
         kInt},
        {"a closing console gives up at once",
         {{EndRequest::closing, true, EndAnswer::giveUp}, {kInt, true, EndAnswer::givingUp}},
         true,
         true,
         EndRequest::closing},
        {"outside an attempt every request ends at once",
         {{kHup, false, EndAnswer::endNow}},
         true,
         false,
         kHup},
        {"outside an attempt a terminate ends at once",
         {{kTerm, false, EndAnswer::endNow}},
         true,
         false,
         kTerm},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EndRequests requests;
        for (std::size_t i = 0; i < c.steps.size(); ++i)
            EXPECT_EQ(requests.take(c.steps[i].request, c.steps[i].attemptRunning),
                      c.steps[i].answer)
                << "step " << i + 1;
        EXPECT_EQ(requests.endAfterAttempt(), c.endAfterAttempt);
        EXPECT_EQ(requests.givenUp(), c.givenUp);
        if (c.endAfterAttempt)
        {
            EXPECT_EQ(requests.endingRequest(), c.endingRequest);
        }
    }
}

} // namespace
