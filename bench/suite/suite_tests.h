// What the benchmark suite's image and the program that runs it agree on:
// the test numbers, the report period and the size of the report. Plain
// integers: the host program includes this too.

#ifndef TORVANEX_SUITE_TESTS_H
#define TORVANEX_SUITE_TESTS_H

// Chosen through SuiteTest when main is reached.
enum : unsigned {
    kSuiteNone = 0u,
    kSuiteBasic = 1u,         // one task, a fixed computation
    kSuiteCooperative = 2u,   // five tasks hand control on in a ring
    kSuitePreemptive = 3u,    // five tasks resume the next higher one
    kSuiteInterrupt = 4u,     // software interrupt, its handler posts a semaphore
    kSuiteIntPreempt = 5u,    // software interrupt, its handler resumes a higher task
    kSuiteMessage = 6u,       // 16-byte messages through a queue
    kSuiteSync = 7u,          // take and give a semaphore
    kSuiteMemory = 8u,        // get and put a fixed-size block
    kSuiteTests = 9u,         // one past the last
};

// The reporter task wakes every kSuitePeriodTicks ticks (1 ms each) and
// records the operations counted in the period just ended.
constexpr unsigned kSuitePeriodTicks = 1000u;
constexpr unsigned kSuiteMaxPeriods = 8u;

// Words of one message of the message-processing test.
constexpr unsigned kSuiteMsgWords = 4u;

// The AIC source the interrupt tests raise through AIC_ISCR.
constexpr unsigned kSuiteIrqSource = 12u;

#endif  // TORVANEX_SUITE_TESTS_H
