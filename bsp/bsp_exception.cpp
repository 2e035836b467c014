// Exception vector installation and dispatch.

#include "bsp.h"

#include "torvanex.h"

namespace {

void BSP_VectWrite(CPU_INT32U addr, CPU_INT32U value)
{
    *reinterpret_cast<volatile CPU_INT32U *>(addr) = value;
}

CPU_INT32U BSP_HandlerAddr(void (*handler)(void))
{
    return reinterpret_cast<CPU_INT32U>(handler);
}

}  // namespace

// Writes a table at address 0 that leads every exception to the port's
// entries, slot by slot: the instruction word, then its handler word.
//
// The firmware never remaps, so address 0 shows the flash: these stores only
// fill the flash controller's page latch, and the vectors in force remain
// those of the reset vector table, whose IRQ vector already leads to the
// port. Nothing relies on the stores taking effect. (This file is compiled
// with -fno-delete-null-pointer-checks, which makes the stores to address 0
// ordinary stores.)
void BSP_InitExceptVect(void)
{
    struct Slot {
        CPU_INT32U vect_addr;
        CPU_INT32U handler_addr;
        void (*handler)(void);
    };
    static const Slot slots[BSP_CPU_ARM_EXECPT_MAX] = {
        {BSP_CPU_ARM_EXCEPT_RESET_VECT_ADDR, BSP_CPU_ARM_EXCEPT_RESET_HANDLER_ADDR,
         OS_CPU_ARM_EXCEPT_RESET_HANDLER},
        {BSP_CPU_ARM_EXCEPT_UNDEF_INSTR_VECT_ADDR, BSP_CPU_ARM_EXCEPT_UNDEF_INSTR_HANDLER_ADDR,
         OS_CPU_ARM_EXCEPT_UNDEF_INSTR_HANDLER},
        {BSP_CPU_ARM_EXCEPT_SWI_VECT_ADDR, BSP_CPU_ARM_EXCEPT_SWI_HANDLER_ADDR,
         OS_CPU_ARM_EXCEPT_SWI_HANDLER},
        {BSP_CPU_ARM_EXCEPT_PREFETCH_ABORT_VECT_ADDR, BSP_CPU_ARM_EXCEPT_PREFETCH_ABORT_HANDLER_ADDR,
         OS_CPU_ARM_EXCEPT_PREFETCH_ABORT_HANDLER},
        {BSP_CPU_ARM_EXCEPT_DATA_ABORT_VECT_ADDR, BSP_CPU_ARM_EXCEPT_DATA_ABORT_HANDLER_ADDR,
         OS_CPU_ARM_EXCEPT_DATA_ABORT_HANDLER},
        {BSP_CPU_ARM_EXCEPT_ADDR_ABORT_VECT_ADDR, BSP_CPU_ARM_EXCEPT_ADDR_ABORT_HANDLER_ADDR,
         OS_CPU_ARM_EXCEPT_ADDR_ABORT_HANDLER},
        {BSP_CPU_ARM_EXCEPT_IRQ_VECT_ADDR, BSP_CPU_ARM_EXCEPT_IRQ_HANDLER_ADDR,
         OS_CPU_ARM_EXCEPT_IRQ_HANDLER},
        {BSP_CPU_ARM_EXCEPT_FIQ_VECT_ADDR, BSP_CPU_ARM_EXCEPT_FIQ_HANDLER_ADDR,
         OS_CPU_ARM_EXCEPT_FIQ_HANDLER},
    };
    for (const Slot &slot : slots) {
        BSP_VectWrite(slot.vect_addr, BSP_CPU_ARM_INSTR_JUMP_TO_HANDLER);
        BSP_VectWrite(slot.handler_addr, BSP_HandlerAddr(slot.handler));
    }
}

// In the exception's own mode, on its stack and with its mask. Reading
// AIC_IVR enters the interrupt at the controller; ending it (AIC_EOICR) is
// the called handler's job. An IRQ whose vector reads 0 (spurious) calls
// nothing.
OS_HOT void OS_CPU_ExceptHndlr(CPU_INT32U except_id)
{
    BSP_PFNCT pfnct;
    if (except_id == BSP_CPU_ARM_EXECPT_IRQ) {
        pfnct = reinterpret_cast<BSP_PFNCT>(AIC_IVR);
        if (pfnct != nullptr) {
            pfnct();
        }
    } else if (except_id == BSP_CPU_ARM_EXECPT_FIQ) {
        pfnct = reinterpret_cast<BSP_PFNCT>(AIC_FVR);
        if (pfnct != nullptr) {
            pfnct();
        }
    }
}
