// Randomized stress of the kernel on the host port, with invariants.
//
// Six worker tasks at distinct priorities and a rescuer pick operations from
// one seeded generator: semaphore, queue and flag pends, posts and accepts,
// partition gets and puts, delays, suspend and resume, priority changes,
// deletion and re-creation, software timers, scheduler locks, clock ticks
// and interrupts whose handlers call the services allowed there. After every
// operation (in the task or the handler that made it) the kernel's state is
// checked against the rules below; the first violation ends the run.
//
//   - the running task is the highest ready one, unless the scheduler is
//     locked or an interrupt is being served;
//   - the ready table and its group agree, and a task is ready exactly when
//     it is neither suspended, waiting nor delayed;
//   - every wait list (semaphore, queue, flag group) agrees with the waiting
//     tasks' state and event link, and an object with a count or queued
//     messages has no waiter;
//   - semaphore tokens and queue messages are conserved: each delivered
//     once, queue messages in the order posted;
//   - partition blocks are conserved: none is held twice or both held and
//     free;
//   - no pend returns early or with a code its service does not give.
//
// The same seed gives the same run: the host port is deterministic.
#ifndef TORVANEX_TESTS_KERNEL_STRESS_H
#define TORVANEX_TESTS_KERNEL_STRESS_H

#include <cstdint>
#include <string>

namespace torvanex::stress {

struct Result {
    uint64_t    operations = 0;   // task operations done
    uint64_t    interrupts = 0;   // interrupt handlers that called services
    uint64_t    ticks      = 0;   // clock ticks raised
    std::string violation;        // empty: none; else what and after which operation
};

// Runs `operations` operations from `seed`.
Result Run(uint32_t seed, uint64_t operations);

}  // namespace torvanex::stress

#endif  // TORVANEX_TESTS_KERNEL_STRESS_H
