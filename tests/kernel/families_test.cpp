// What the object families have in common, checked once over all of them:
// the naming operations (semaphores and queues through the event block,
// flag groups, memory partitions, tasks) and deletion with its options
// (semaphores, queues, flag groups).

#include <functional>
#include <string>
#include <vector>

#include "kernel_fixture.h"

namespace {

// ------------------------------------------------------------------ names

using NameGet = std::function<INT8U(INT8U *pname, INT8U *err)>;
using NameSet = std::function<void(INT8U *pname, INT8U *err)>;
using SpawnFn = std::function<INT8U(INT8U prio, std::function<void()> body)>;

// One family's naming operations.
struct NamedFamily {
    // Becomes the name of the test instance, so it must be unique in its table and hold only
    // letters, digits and underscores.
    const char *family;
    INT8U       max_chars;  // the longest name that fits
    INT8U       too_long;   // the status of a name that does not
    // Creates an object and sets the getter and setter of its name.
    std::function<void(const SpawnFn &, NameGet &, NameSet &)> make;
};

// Static storage, because the partition and the queue go on using this memory after make has
// returned. The queue rows of both tables share q_slots.
INT8U mem_region[4][8];
void *q_slots[2];

// Each make runs inside a test, once the fixture has set up the kernel; building the table creates
// no kernel object.
const NamedFamily kNamedFamilies[] = {
        {"Semaphore", OS_NAME_SIZE - 1u, OS_ERR_EVENT_NAME_TOO_LONG,
         [](const SpawnFn &, NameGet &get, NameSet &set) {
             OS_EVENT *pevent = OSSemCreate(1u);
             // The pointer is captured by value, since make's local variable is gone by the time
             // the test calls get or set.
             get = [pevent](INT8U *p, INT8U *e) { return OSEventNameGet(pevent, p, e); };
             set = [pevent](INT8U *p, INT8U *e) { OSEventNameSet(pevent, p, e); };
         }},
        {"Queue", OS_NAME_SIZE - 1u, OS_ERR_EVENT_NAME_TOO_LONG,
         [](const SpawnFn &, NameGet &get, NameSet &set) {
             OS_EVENT *pevent = OSQCreate(q_slots, 2u);
             get = [pevent](INT8U *p, INT8U *e) { return OSEventNameGet(pevent, p, e); };
             set = [pevent](INT8U *p, INT8U *e) { OSEventNameSet(pevent, p, e); };
         }},
        {"FlagGroup", OS_NAME_SIZE - 1u, OS_ERR_FLAG_NAME_TOO_LONG,
         [](const SpawnFn &, NameGet &get, NameSet &set) {
             INT8U        err  = 0xFFu;
             OS_FLAG_GRP *pgrp = OSFlagCreate(0u, &err);
             get = [pgrp](INT8U *p, INT8U *e) { return OSFlagNameGet(pgrp, p, e); };
             set = [pgrp](INT8U *p, INT8U *e) { OSFlagNameSet(pgrp, p, e); };
         }},
        {"MemoryPartition", OS_NAME_SIZE - 1u, OS_MEM_NAME_TOO_LONG,
         [](const SpawnFn &, NameGet &get, NameSet &set) {
             INT8U   err  = 0xFFu;
             OS_MEM *pmem = OSMemCreate(mem_region, 4u, sizeof(mem_region[0]), &err);
             get = [pmem](INT8U *p, INT8U *e) { return OSMemNameGet(pmem, p, e); };
             set = [pmem](INT8U *p, INT8U *e) { OSMemNameSet(pmem, p, e); };
         }},
        {"Task", OS_TCB_NAME_SIZE - 1u, OS_ERR_TASK_NAME_TOO_LONG,
         [](const SpawnFn &spawn, NameGet &get, NameSet &set) {
             // A failed ASSERT only leaves this lambda. It returns with get and set still empty,
             // which the test checks before it calls them.
             ASSERT_EQ(spawn(5u, [] {}), OS_NO_ERR);
             // A task is named through its priority, so unlike the other families there is no
             // pointer to capture.
             get = [](INT8U *p, INT8U *e) { return OSTaskNameGet(5u, p, e); };
             set = [](INT8U *p, INT8U *e) { OSTaskNameSet(5u, p, e); };
         }},
};

class NameTest : public KernelTest, public ::testing::WithParamInterface<const NamedFamily *> {
};

TEST_P(NameTest, NamesFitTheirFieldAndAreRefusedOtherwise)
{
    const NamedFamily &f = *GetParam();
    NameGet get;
    NameSet set;
    // Spawn belongs to the fixture, so it is handed to the table's function bound to this test.
    // Only the task family uses it.
    f.make([this](INT8U prio, std::function<void()> body) { return Spawn(prio, std::move(body)); },
           get, set);
    ASSERT_TRUE(get && set);
    // Must hold the longest name of every family and its terminator, as get is given no buffer
    // size.
    INT8U name[OS_TCB_NAME_SIZE + 8];
    INT8U err = 0xEEu;
    // A new object is already named "?", so the first get returns length 1.
    EXPECT_EQ(get(name, &err), 1u);
    EXPECT_EQ(err, OS_NO_ERR);
    EXPECT_STREQ(reinterpret_cast<char *>(name), "?");

    struct Case {
        std::string name;
        bool        fits;
    };
    // The order matters: the longest name that fits is stored first, so each refused name after it
    // has something to damage. The empty name comes last and must replace it.
    const Case cases[] = {
        {std::string(f.max_chars, 'f'), true},
        {std::string(f.max_chars + 1u, 'l'), false},
        {std::string(255, 'n'), false},
        {std::string(260, 'n'), false},  // 260 mod 256 would fit
        {std::string(300, 'n'), false},
        {"", true},
    };
    // The last accepted name, which every get must return. After the four refusals it is still the
    // row of 'f'; after "" the length read back is 0.
    std::string current = "?";
    for (const Case &c : cases) {
        err = 0xEEu;
        set(Str(c.name.c_str()), &err);
        EXPECT_EQ(err, c.fits ? OS_NO_ERR : f.too_long) << c.name.size() << " characters";
        if (c.fits) {
            current = c.name;
        }
        err = 0xEEu;
        EXPECT_EQ(get(name, &err), current.size()) << c.name.size() << " characters";
        EXPECT_EQ(err, OS_NO_ERR);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(name)), current);
    }
}

// Names each instance of a test after its family.
struct ByFamily {
    // A template because the two suites have different parameter types; it needs only a family
    // member.
    template <class Param>
    std::string operator()(const ::testing::TestParamInfo<Param> &p) const
    {
        return p.param->family;
    }
};

// The rows are listed one by one, so a family added to kNamedFamilies is not tested until its
// address is added here.
INSTANTIATE_TEST_SUITE_P(Families, NameTest,
                         ::testing::Values(&kNamedFamilies[0], &kNamedFamilies[1],
                                           &kNamedFamilies[2], &kNamedFamilies[3],
                                           &kNamedFamilies[4]),
                         ByFamily());

// --------------------------------------------------------------- deletion

// One family's wait and delete operations. The object is passed as void *.
struct DeletedFamily {
    const char *family;
    // The object must start with nothing to take (count 0, empty queue, no flags set), or the
    // waiters would not block.
    std::function<void *()> make;
    // Waits without a time-out; checks what a wait ended by deletion
    // returns, and returns the status.
    std::function<INT8U(void *)> pend;
    // OS*Del: returns the object or null.
    std::function<void *(void *, INT8U, INT8U *)> del;
    std::function<int(void *)> waiters;
    INT8U                      type;  // the type byte of the object in use
    // Checks that the object is back in its pool, as free blocks are.
    std::function<void(void *)> expect_freed;
};

// Counts the waiters by testing one bit per priority, in row prio >> 3 and column prio & 7.
// Waiters at 2, 4 and 6 make row 0 equal 0x54 and give 3.
int EventWaiters(const OS_EVENT *pevent)
{
    int n = 0;
    for (INT8U prio = 0u; prio <= OS_LOWEST_PRIO; prio++) {
        n += ((pevent->OSEventTbl[prio >> 3u] & (1u << (prio & 7u))) != 0u) ? 1 : 0;
    }
    return n;
}

// The control block behind the queue under test, stored by make and compared by expect_freed. It
// has to be taken while the queue is in use, because a free event block uses OSEventPtr for the
// chain of free blocks.
OS_Q *q_ring;

const DeletedFamily kDeletedFamilies[] = {
        {"Semaphore", [] { return static_cast<void *>(OSSemCreate(0u)); },
         [](void *obj) {
             INT8U err = 0xFFu;
             OSSemPend(static_cast<OS_EVENT *>(obj), 0u, &err);
             return err;
         },
         [](void *obj, INT8U opt, INT8U *err) {
             return static_cast<void *>(OSSemDel(static_cast<OS_EVENT *>(obj), opt, err));
         },
         [](void *obj) { return EventWaiters(static_cast<OS_EVENT *>(obj)); },
         OS_EVENT_TYPE_SEM,
         [](void *obj) {
             OS_EVENT *pevent = static_cast<OS_EVENT *>(obj);
             // A freed block goes to the head of the free list, so this holds only as long as no
             // other event block is created or freed after the deletion.
             EXPECT_EQ(OSEventFreeList, pevent);
             EXPECT_EQ(pevent->OSEventType, OS_EVENT_TYPE_UNUSED);
             EXPECT_EQ(pevent->OSEventCnt, 0u);
             EXPECT_STREQ(reinterpret_cast<const char *>(pevent->OSEventName), "?");
         }},
        {"Queue",
         [] {
             OS_EVENT *pevent = OSQCreate(q_slots, 2u);
             q_ring           = static_cast<OS_Q *>(pevent->OSEventPtr);
             return static_cast<void *>(pevent);
         },
         [](void *obj) {
             INT8U err = 0xFFu;
             // A wait ended by deletion reports OS_NO_ERR, as the test expects of each family, so
             // for a queue the null message is the only sign that nothing was received.
             EXPECT_EQ(OSQPend(static_cast<OS_EVENT *>(obj), 0u, &err), nullptr);
             return err;
         },
         [](void *obj, INT8U opt, INT8U *err) {
             return static_cast<void *>(OSQDel(static_cast<OS_EVENT *>(obj), opt, err));
         },
         [](void *obj) { return EventWaiters(static_cast<OS_EVENT *>(obj)); },
         OS_EVENT_TYPE_Q,
         [](void *obj) {
             OS_EVENT *pevent = static_cast<OS_EVENT *>(obj);
             EXPECT_EQ(OSEventFreeList, pevent);
             EXPECT_EQ(pevent->OSEventType, OS_EVENT_TYPE_UNUSED);
             EXPECT_EQ(OSQFreeList, q_ring);  // both blocks are freed
         }},
        {"FlagGroup",
         [] {
             INT8U err = 0xFFu;
             return static_cast<void *>(OSFlagCreate(0u, &err));
         },
         [](void *obj) {
             INT8U    err = 0xFFu;
             // The group was created with no flags set, so waiting for bit 0 blocks until the
             // deletion.
             OS_FLAGS got =
                 OSFlagPend(static_cast<OS_FLAG_GRP *>(obj), 0x01u, OS_FLAG_WAIT_SET_ALL, 0u, &err);
             EXPECT_EQ(got, 0u);  // released with no flags
             EXPECT_EQ(OSFlagPendGetFlagsRdy(), 0u);
             return err;
         },
         [](void *obj, INT8U opt, INT8U *err) {
             return static_cast<void *>(OSFlagDel(static_cast<OS_FLAG_GRP *>(obj), opt, err));
         },
         [](void *obj) {
             int n = 0;
             // A flag group keeps its waiters in a linked list of nodes instead of a bit table, so
             // EventWaiters does not apply and the nodes are counted.
             for (auto *p = static_cast<const OS_FLAG_NODE *>(
                      static_cast<OS_FLAG_GRP *>(obj)->OSFlagWaitList);
                  p != nullptr; p = static_cast<const OS_FLAG_NODE *>(p->OSFlagNodeNext)) {
                 n++;
             }
             return n;
         },
         OS_EVENT_TYPE_FLAG,
         [](void *obj) {
             OS_FLAG_GRP *pgrp = static_cast<OS_FLAG_GRP *>(obj);
             EXPECT_EQ(OSFlagFreeList, pgrp);
             EXPECT_EQ(pgrp->OSFlagType, OS_EVENT_TYPE_UNUSED);
             EXPECT_STREQ(reinterpret_cast<const char *>(pgrp->OSFlagName), "?");
         }},
};

class DeleteTest : public KernelTest, public ::testing::WithParamInterface<const DeletedFamily *> {
protected:
    // Suspends the calling task, so that a released waiter neither returns from its body nor
    // touches the deleted object again.
    static void Park() { (void)OSTaskSuspend(OS_PRIO_SELF); }
};

TEST_P(DeleteTest, RefusesWithWaitersUnlessAlwaysAndThenReleasesEveryWaiterFreeingTheObject)
{
    const DeletedFamily &f = *GetParam();
    // Neither ascending nor descending, so the order of release can't be mistaken for the order of
    // creation. All three outrank the deleting task at priority 7.
    const INT8U waiter_prios[] = {6u, 2u, 4u};
    void *obj = f.make();
    ASSERT_NE(obj, nullptr);
    std::vector<int> released;
    for (INT8U prio : waiter_prios) {
        // prio is captured by value because the loop variable is gone when the body runs. The rest
        // is captured by reference and lives until Run has returned.
        Spawn(prio, [&, prio] {
            EXPECT_EQ(f.pend(obj), OS_NO_ERR) << "priority " << int(prio);
            released.push_back(prio);
            Park();
        });
    }
    struct Outcome {
        void *result = nullptr;
        INT8U err    = 0xFFu;
    };
    // Filled in by the deleting task and checked after Run. The 0xFF in err and the -1 below are
    // results no call should give, so a step that did not run shows up.
    Outcome no_pend, bad_opt[3], from_isr, always;
    int     waiting_before_always = -1;
    // The least urgent of the four tasks, so it first runs when all three waiters have blocked on
    // the object.
    Spawn(7u, [&] {
        no_pend.result = f.del(obj, OS_DEL_NO_PEND, &no_pend.err);
        const INT8U bad_opts[] = {2u, 7u, 9u};
        for (int i = 0; i < 3; i++) {
            bad_opt[i].result = f.del(obj, bad_opts[i], &bad_opt[i].err);
        }
        // Uses OS_DEL_ALWAYS, which succeeds from a task further down, so the refusal can only be
        // due to the interrupt.
        Interrupt([&] { from_isr.result = f.del(obj, OS_DEL_ALWAYS, &from_isr.err); });
        // None of the refused calls may have had an effect: no waiter has run, all three are still
        // on the wait list and none is ready.
        EXPECT_TRUE(released.empty());
        waiting_before_always = f.waiters(obj);
        // Both kinds of block carry their type in the first byte.
        EXPECT_EQ(*static_cast<const INT8U *>(obj), f.type);
        for (INT8U prio : waiter_prios) {
            EXPECT_FALSE(IsReady(prio)) << "priority " << int(prio);
        }
        // The released waiters outrank this task, so they record their priority and park before it
        // gets to Stop. Without that, released would be incomplete when Run returns.
        always.result = f.del(obj, OS_DEL_ALWAYS, &always.err);
        Stop();
    });
    ASSERT_EQ(Run(), host::kStopped);
    // A refused deletion hands the object back, while a successful one returns null. The caller
    // can tell them apart by the pointer as well as by the status.
    EXPECT_EQ(no_pend.result, obj);
    EXPECT_EQ(no_pend.err, OS_ERR_TASK_WAITING);
    for (const Outcome &o : bad_opt) {
        EXPECT_EQ(o.result, obj);
        EXPECT_EQ(o.err, OS_ERR_INVALID_OPT);
    }
    EXPECT_EQ(from_isr.result, obj);
    EXPECT_EQ(from_isr.err, OS_ERR_DEL_ISR);
    EXPECT_EQ(waiting_before_always, 3);
    EXPECT_EQ(always.result, nullptr);
    EXPECT_EQ(always.err, OS_NO_ERR);
    EXPECT_EQ(released, (std::vector<int>{2, 4, 6}));  // highest priority first
    // Looks at the pool only after the run, when the waiters have also finished with the object.
    f.expect_freed(obj);
}

INSTANTIATE_TEST_SUITE_P(Families, DeleteTest,
                         ::testing::Values(&kDeletedFamilies[0], &kDeletedFamilies[1],
                                           &kDeletedFamilies[2]),
                         ByFamily());

}  // namespace
