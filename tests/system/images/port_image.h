// Shared between the port test image's files: the routines written at
// instruction level, and what the system tests also see
// (port_image_scenarios.h).

#ifndef TORVANEX_PORT_IMAGE_H
#define TORVANEX_PORT_IMAGE_H

#include "torvanex.h"

#include "port_image_scenarios.h"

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
