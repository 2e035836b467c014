// Host port, fibers: each task's code runs on a host stack of its own
// (ucontext), with the annotations AddressSanitizer needs to follow the
// switches between stacks.

#include "host_internal.h"

#if defined(TORVANEX_HOST_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace torvanex::host::internal {
namespace {

void AsanStartSwitch(void **fake_stack_save, const void *bottom, std::size_t size)
{
#if defined(TORVANEX_HOST_ASAN)
    __sanitizer_start_switch_fiber(fake_stack_save, bottom, size);
#else
    (void)fake_stack_save;
    (void)bottom;
    (void)size;
#endif
}

void AsanFinishSwitch(void *fake_stack_save)
{
#if defined(TORVANEX_HOST_ASAN)
    const void *from_bottom = nullptr;
    std::size_t from_size   = 0u;
    __sanitizer_finish_switch_fiber(fake_stack_save, &from_bottom, &from_size);
    if (g.switching_from_main) {
        g.main_stack_bottom = from_bottom;
        g.main_stack_size   = from_size;
    }
#else
    (void)fake_stack_save;
#endif
}

// Where every fiber starts: the task's entry with its argument.
void FiberMain()
{
    AsanFinishSwitch(nullptr);
    Fiber *self = g.current;
    // The frame's CPSR enables interrupts: pending ones are taken before the
    // task's first instruction.
    TakePending();
    self->entry(self->arg);
    for (;;) {
        if (!g.running) {
            Fatal("a task function returned outside a run");
        }
        StopRun(kTaskReturned);
    }
}

// getcontext only fills ctx here for makecontext; it never returns a second
// time, because nothing switches to the context it saved.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wclobbered"
void PrepareContext(ucontext_t *ctx, unsigned char *stack)
{
    if (getcontext(ctx) != 0) {
        Fatal("getcontext failed");
    }
    ctx->uc_stack.ss_sp   = stack;
    ctx->uc_stack.ss_size = kFiberStackBytes;
    ctx->uc_link          = nullptr;
    makecontext(ctx, &FiberMain, 0);
}
#pragma GCC diagnostic pop

}  // namespace

void SwitchContext(Fiber *from, Fiber *to)
{
    ucontext_t *from_ctx  = (from != nullptr) ? &from->ctx : &g.main_ctx;
    ucontext_t *to_ctx    = (to != nullptr) ? &to->ctx : &g.main_ctx;
    void      **fake_save = (from != nullptr) ? &from->asan_fake_stack : &g.main_fake_stack;

    g.current             = to;
    g.switching_from_main = (from == nullptr);
    if (to != nullptr) {
        AsanStartSwitch(fake_save, to->stack.get(), kFiberStackBytes);
    } else {
        AsanStartSwitch(fake_save, g.main_stack_bottom, g.main_stack_size);
    }
    if (swapcontext(from_ctx, to_ctx) != 0) {
        Fatal("swapcontext failed");
    }
    AsanFinishSwitch(*fake_save);
}

Fiber &AllocateFiber()
{
    Fiber *f = nullptr;
    for (Fiber &candidate : g.fibers) {
        if (!candidate.in_use) {
            f = &candidate;
            break;
        }
    }
    if (f == nullptr) {
        g.fibers.emplace_back();
        f        = &g.fibers.back();
        f->stack = std::make_unique<unsigned char[]>(kFiberStackBytes);
    }
#if defined(TORVANEX_HOST_ASAN)
    // The stack may hold the poisoned frames of an abandoned task.
    ASAN_UNPOISON_MEMORY_REGION(f->stack.get(), kFiberStackBytes);
#endif
    f->in_use          = true;
    f->suspended       = false;
    f->asan_fake_stack = nullptr;
    PrepareContext(&f->ctx, f->stack.get());
    return *f;
}

void ReleaseAllFibers()
{
    for (Fiber &f : g.fibers) {
        f.in_use    = false;
        f.suspended = false;
        f.frame     = nullptr;
    }
}

}  // namespace torvanex::host::internal
