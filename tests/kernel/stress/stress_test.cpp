// The stress run over a fixed set of seeds: a few seconds in every test run.
// tools/soak runs it for as long as asked.
#include "stress.h"

#include <gtest/gtest.h>

namespace {

TEST(KernelStress, InvariantsHoldOverAFixedSetOfSeeds)
{
    constexpr uint32_t kSeeds      = 16u;
    constexpr uint64_t kOperations = 50000u;
    for (uint32_t seed = 1u; seed <= kSeeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const torvanex::stress::Result r = torvanex::stress::Run(seed, kOperations);
        EXPECT_EQ(r.violation, "");
        EXPECT_GE(r.operations, kOperations);
        EXPECT_GT(r.interrupts, 0u);
        EXPECT_GT(r.ticks, 0u);
    }
}

}  // namespace
