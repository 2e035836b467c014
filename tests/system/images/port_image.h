// Shared between the port test image's files: the scenario numbers the
// system tests choose from, and the routines written at instruction level.

#ifndef TORVANEX_PORT_IMAGE_H
#define TORVANEX_PORT_IMAGE_H

#include "torvanex.h"

// What the image runs, chosen by the test through PortScenario before the
// kernel starts.
enum : INT32U {
    PORT_SCENARIO_NONE = 0u,
    PORT_SCENARIO_FRAMES = 1u,          // FrameTask alone under the tick
    PORT_SCENARIO_FRAMES_SWITCHED = 2u, // FrameTask preempted on every tick
    PORT_SCENARIO_THUMB = 3u,           // Thumb tasks under the tick
    PORT_SCENARIO_CRITICAL = 4u,        // nested critical sections
    PORT_SCENARIO_NESTED_FIQ = 5u,      // an FIQ inside an IRQ handler
    PORT_SCENARIO_SWI_UNDEF = 6u,       // SWI and undefined instruction from a task
    PORT_SCENARIO_DATA_ABORT = 7u,
    PORT_SCENARIO_PREFETCH_ABORT = 8u,
};

// Task priorities of the image.
constexpr INT8U PORT_BOARD_PRIO = 0u;   // brings up the board, then suspends
constexpr INT8U PORT_HIGH_PRIO = 2u;
constexpr INT8U PORT_MID_PRIO = 3u;
constexpr INT8U PORT_LOW_PRIO = 4u;

constexpr INT32U PORT_TASK_STK_SIZE = 128u;

extern "C" {

extern volatile INT32U PortScenario;

// port_tasks.S
void FrameTask(void *p_arg);
void ThumbFrameTask(void *p_arg);
void ClobberRegisters(void);
OS_CPU_SR SaveWithFlags(void);
INT32U RestoreKeepsFlags(OS_CPU_SR cpu_sr);
INT32U ReadCpsr(void);
INT32U ReadSpsr(void);
void RaiseSwiAndUndef(void);
void RaiseDataAbort(void);
void RaisePrefetchAbort(void);

// thumb_tasks.cpp (Thumb code)
void ThumbSwitchTask(void *p_arg);

}

#endif  // TORVANEX_PORT_IMAGE_H
