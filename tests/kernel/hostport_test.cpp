// The host port itself: fibers, the simulated mask, interrupts, virtual time
// and the harness's limits.

#include "kernel_fixture.h"

namespace {

using HostPortTest = KernelTest;

TEST_F(HostPortTest, TaskRunsWithItsArgumentAndStopEndsTheRun)
{
    int   value = 0;
    void *seen  = nullptr;
    Spawn(3, [&] {
        seen  = &value;
        value = 42;
        Stop();
    });
    EXPECT_EQ(Run(), host::kStopped);
    EXPECT_EQ(value, 42);
    EXPECT_EQ(seen, &value);
    EXPECT_EQ(OSPrioCur, 3u);
}

}  // namespace
