// What the port test image and its system tests agree on: the scenario
// numbers, the task priorities, and the slots of the records the image
// keeps. Plain integers only: the host's tests include this too.

#ifndef TORVANEX_PORT_IMAGE_SCENARIOS_H
#define TORVANEX_PORT_IMAGE_SCENARIOS_H

// Chosen by the test through PortScenario before the kernel starts.
enum : unsigned {
    kScenarioNone = 0u,
    kScenarioFrames = 1u,          // FrameTask alone under the tick
    kScenarioFramesSwitched = 2u,  // FrameTask preempted on every tick
    kScenarioThumb = 3u,           // Thumb tasks under the tick
    kScenarioCritical = 4u,        // nested critical sections
    kScenarioNestedFiq = 5u,       // an FIQ inside an IRQ handler
    kScenarioSwiUndef = 6u,        // SWI and undefined instruction from a task
    kScenarioDataAbort = 7u,
    kScenarioPrefetchAbort = 8u,
    kScenarioUnexpectedIrq = 9u,   // a source enabled without a handler of its own
    kScenarioIntNesting = 10u,     // a higher-priority IRQ raised inside a lower one's handler
    kScenarioCpuLoad = 11u,        // a task busy 3 ticks in every 10, under the statistics task
};

// Task priorities.
enum : unsigned {
    kBoardPrio = 0u,    // brings up the board, then suspends itself
    kHighPrio = 2u,
    kMidPrio = 3u,
    kLowPrio = 4u,
};

// Slots of CritLog, filled by CriticalTask.
enum CritField : unsigned {
    kCritCpsrBefore,        // task level, nothing masked
    kCritOuter,             // the outer OS_CPU_SR_Save's result
    kCritCpsrOuter,
    kCritInner,             // the inner OS_CPU_SR_Save's result
    kCritCpsrAfterInner,    // after the inner restore: still masked
    kCritPitPeriodsMasked,  // tick periods gone by while masked ...
    kCritTicksWhileMasked,  // ... and the ticks counted meanwhile
    kCritCpsrAfterOuter,    // after the outer restore: unmasked again
    kCritTicksAfterUnmask,
    kCritSaveWithFlags,     // OS_CPU_SR_Save called with N and V set
    kCritRestoreCpsr,       // CPSR after restoring 0xF000001F with the flags clear
    kCritDone,
    kCritFields
};

// Slots of NestLog, filled by the IRQ and FIQ handlers and the two tasks.
enum NestField : unsigned {
    kNestRounds,
    kNestIrqCalls,
    kNestFiqCalls,
    kNestIrqNestingBefore,  // OSIntNesting in the IRQ handler, before the FIQ
    kNestFiqNesting,        // in the FIQ handler
    kNestFiqSpsrMode,       // the mode the FIQ interrupted
    kNestIrqNestingAfter,   // in the IRQ handler, after the FIQ
    kNestTaskNestingAfter,  // back in the task that raised the IRQ
    kNestWakes,             // the task the FIQ readied ran ...
    kNestWokenFirst,        // ... before the interrupted task went on
    kNestFields
};

// Slots of UnexpLog, filled by UnexpectedIrqTask.
enum UnexpField : unsigned {
    kUnexpImrBefore,        // AIC_IMR with both test sources enabled
    kUnexpImrAfter,         // after the unexpected source's interrupt
    kUnexpExpectedCalls,    // the other source's handler ran, at the same priority
    kUnexpDone,
    kUnexpFields
};

// Slots of IntLog, filled by the two handlers and the two tasks of
// kScenarioIntNesting.
enum IntField : unsigned {
    kIntRounds,
    kIntLowCalls,
    kIntHighCalls,
    kIntHighInsideLow,      // the high handler ran before the low one ended
    kIntLowNesting,         // OSIntNesting in the low handler
    kIntHighNesting,        // OSIntNesting in the high handler
    kIntWakes,              // the task the high handler readied ran ...
    kIntWokenAfterBoth,     // ... once both handlers had ended
    kIntFields
};

// The AIC sources the scenarios raise from software (edge-triggered).
constexpr unsigned kNestIrqSource = 12u;
constexpr unsigned kUnexpectedSource = 13u;
constexpr unsigned kExpectedSource = 14u;
constexpr unsigned kIntLowSource = 15u;    // AIC priority 2
constexpr unsigned kIntHighSource = 16u;   // AIC priority 5

// Nothing answers here: loads abort, and so do instruction fetches.
constexpr unsigned kUndefinedAddress = 0x10000000u;

#endif  // TORVANEX_PORT_IMAGE_SCENARIOS_H
