// An agent that holds a password is non-dumpable: no core file, no other
// process of the user attaching to read it. One that holds none leaves the
// process as it was. A program of its own, as the change cannot be undone.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include "AgentTestSupport.h"

namespace mailagent::test {
namespace {

TEST(AgentSecrets, AnAgentHoldingAPasswordMakesItsProcessNonDumpable)
{
    TempSettingsStore store;
    CapturingLog log;
    AgentSettings settings = LoopbackSettings(1);
    TempSettingsStore::Write(settings);
    ASSERT_EQ(::prctl(PR_GET_DUMPABLE), 1) << "the test starts dumpable";
    {
        AgentHandle agent = MakeAgent(&log);
        ASSERT_EQ(agent->Init(), 0);
        EXPECT_EQ(::prctl(PR_GET_DUMPABLE), 1) << "no secret held, nothing changed";
    }
    settings.authType = 2;
    settings.userName = "user";
    settings.password = "a password";
    TempSettingsStore::Write(settings);
    AgentHandle agent = MakeAgent(&log);
    ASSERT_EQ(agent->Init(), 0);
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE), 0);
}

}  // namespace
}  // namespace mailagent::test
