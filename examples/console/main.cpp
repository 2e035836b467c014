// A command line on the debug unit's UART (115200 baud, 8N1), served by a
// task, beside a periodic software timer that blinks LED 1:
//
//   help             the commands
//   tasks            every task: priority, name, state, stack in use, switches
//   time             the kernel's tick count and the time since start-up
//   led N on|off     LED N (1 to 4) on or off
//   stat             processor usage, context switches, timer and UART figures
//
// The UART driver receives by interrupt and hands each character to the
// console task through a queue; the task blocks there between keys. Lines are
// ended by CR or LF; backspace edits.

#include "torvanex.h"

#include "bsp.h"
#include "bsp_uart.h"

#include <string.h>

namespace {

constexpr INT8U APP_TASK_CONSOLE_PRIO = 2u;
constexpr INT32U APP_CONSOLE_STK_SIZE = 256u;
constexpr CPU_INT32U APP_UART_BAUD = 115200u;
constexpr INT32U APP_BLINK_PERIOD = 50u;   // timer ticks of 10 ms: 500 ms
constexpr CPU_INT08U APP_BLINK_LED = 1u;
constexpr CPU_INT32U APP_LINE_SIZE = 64u;
constexpr CPU_INT32U APP_MAX_ARGS = 4u;

OS_STK AppConsoleStk[APP_CONSOLE_STK_SIZE];
volatile INT32U AppBlinks;  // periodic timer expiries

// In the timer task, every APP_BLINK_PERIOD timer ticks.
void AppBlink(void *ptmr, void *parg)
{
    (void)ptmr;
    (void)parg;
    LED_Toggle(APP_BLINK_LED);
    AppBlinks = AppBlinks + 1u;
}

// ------------------------------------------------------------- commands

void CmdHelp(CPU_INT32U argc, CPU_CHAR **argv);

void CmdTasks(CPU_INT32U argc, CPU_CHAR **argv)
{
    (void)argc;
    (void)argv;
    BSP_Printf("prio  name              state      stack used  switches\n");
    for (INT8U prio = 0u; prio <= OS_LOWEST_PRIO; prio++) {
        OS_TCB tcb;
        if (OSTaskQuery(prio, &tcb) != OS_NO_ERR) {
            continue;
        }
        const char *state = "ready";
        if ((tcb.OSTCBStat & OS_STAT_SUSPEND) != 0u) {
            state = "suspended";
        } else if ((tcb.OSTCBStat & OS_STAT_PEND_ANY) != 0u) {
            state = "waiting";
        } else if (tcb.OSTCBDly != 0u) {
            state = "delayed";
        }
        if (prio == OSPrioCur) {
            state = "running";
        }
        // The statistics task measures the stacks of tasks created with
        // OS_TASK_OPT_STK_CHK, in bytes.
        BSP_Printf("%4u  %-16s  %-9s  %4u/%-5u  %8u\n", static_cast<unsigned>(prio),
                   reinterpret_cast<const char *>(tcb.OSTCBTaskName), state,
                   static_cast<unsigned>(tcb.OSTCBStkUsed),
                   static_cast<unsigned>(tcb.OSTCBStkSize * sizeof(OS_STK)),
                   static_cast<unsigned>(tcb.OSTCBCtxSwCtr));
    }
}

void CmdTime(CPU_INT32U argc, CPU_CHAR **argv)
{
    (void)argc;
    (void)argv;
    const INT32U ticks = OSTimeGet();
    const INT32U ms = static_cast<INT32U>((static_cast<unsigned long long>(ticks) * 1000u) / OS_TICK_RATE);
    BSP_Printf("OSTime = %lu ticks (%lu.%03lu s at %lu ticks per second)\n", static_cast<unsigned long>(ticks),
               static_cast<unsigned long>(ms / 1000u), static_cast<unsigned long>(ms % 1000u),
               static_cast<unsigned long>(OS_TICK_RATE));
}

void CmdLed(CPU_INT32U argc, CPU_CHAR **argv)
{
    const bool on = argc == 3u && strcmp(argv[2], "on") == 0;
    const bool off = argc == 3u && strcmp(argv[2], "off") == 0;
    const bool one_digit = argc >= 2u && argv[1][0] >= '1' && argv[1][0] <= '4' && argv[1][1] == '\0';
    if (!one_digit || (!on && !off)) {
        BSP_Printf("usage: led N on|off, N from 1 to 4\n");
        return;
    }
    const CPU_INT08U led = static_cast<CPU_INT08U>(argv[1][0] - '0');
    if (on) {
        LED_On(led);
    } else {
        LED_Off(led);
    }
    BSP_Printf("LED %u %s\n", static_cast<unsigned>(led), on ? "on" : "off");
}

void CmdStat(CPU_INT32U argc, CPU_CHAR **argv)
{
    (void)argc;
    (void)argv;
    BSP_Printf("CPU usage %d %%, %lu context switches, %u tasks\n", static_cast<int>(OSCPUUsage),
               static_cast<unsigned long>(OSCtxSwCtr), static_cast<unsigned>(OSTaskCtr));
    BSP_Printf("blink timer: %lu expiries; UART: %lu characters lost\n", static_cast<unsigned long>(AppBlinks),
               static_cast<unsigned long>(BSP_UART_RxLost()));
}

struct Command {
    const char *name;
    const char *help;
    void (*fn)(CPU_INT32U argc, CPU_CHAR **argv);
};

const Command AppCommands[] = {
    {"help", "the commands", CmdHelp},
    {"tasks", "every task: priority, name, state, stack in use, switches", CmdTasks},
    {"time", "the tick count and the time since start-up", CmdTime},
    {"led", "led N on|off: LED N (1 to 4) on or off", CmdLed},
    {"stat", "processor usage, context switches, timer and UART figures", CmdStat},
};

void CmdHelp(CPU_INT32U argc, CPU_CHAR **argv)
{
    (void)argc;
    (void)argv;
    for (const Command &cmd : AppCommands) {
        BSP_Printf("  %-6s %s\n", cmd.name, cmd.help);
    }
}

// Splits the line into words at spaces and runs the command the first names.
void AppExecute(CPU_CHAR *line)
{
    CPU_CHAR *argv[APP_MAX_ARGS];
    CPU_INT32U argc = 0u;
    for (CPU_CHAR *p = line; *p != '\0';) {
        while (*p == ' ') {
            *p++ = '\0';
        }
        if (*p == '\0') {
            break;
        }
        if (argc == APP_MAX_ARGS) {
            BSP_Printf("too many words\n");
            return;
        }
        argv[argc++] = p;
        while (*p != ' ' && *p != '\0') {
            p++;
        }
    }
    if (argc == 0u) {
        return;
    }
    for (const Command &cmd : AppCommands) {
        if (strcmp(argv[0], cmd.name) == 0) {
            cmd.fn(argc, argv);
            return;
        }
    }
    BSP_Printf("unknown command '%s'; 'help' lists the commands\n", argv[0]);
}

// The console: brings up the board, the UART and the blink timer, then reads
// lines for ever.
void AppTaskConsole(void *pdata)
{
    (void)pdata;
    BSP_Init();
    OSStatInit();
    if (!BSP_UART_Init(APP_UART_BAUD)) {
        LED_On(BSP_LED_ALL);    // no console: all LEDs lit
        for (;;) {
            OSTimeDly(OS_TICK_RATE);
        }
    }
    INT8U err;
    OS_TMR *blink = OSTmrCreate(APP_BLINK_PERIOD, APP_BLINK_PERIOD, OS_TMR_OPT_PERIODIC, AppBlink, nullptr,
                                reinterpret_cast<INT8U *>(const_cast<char *>("blink")), &err);
    if (blink != nullptr) {
        (void)OSTmrStart(blink, &err);
    }

    BSP_Printf("\nTorvanex console on the AT91SAM7S64; 'help' lists the commands\n> ");
    CPU_CHAR line[APP_LINE_SIZE];
    CPU_INT32U len = 0u;
    for (;;) {
        const CPU_INT16S c = BSP_UART_GetChar(0u);
        if (c == '\r' || c == '\n') {
            BSP_UART_PutChar('\n');
            line[len] = '\0';
            AppExecute(line);
            len = 0u;
            BSP_UART_PutStr("> ");
        } else if (c == '\b' || c == 0x7F) {
            if (len > 0u) {
                len--;
                BSP_UART_PutStr("\b \b");
            }
        } else if (c >= ' ' && c < 0x7F && len < APP_LINE_SIZE - 1u) {
            line[len++] = static_cast<CPU_CHAR>(c);
            BSP_UART_PutChar(static_cast<CPU_CHAR>(c));  // echo
        }
    }
}

}  // namespace

int main(void)
{
    PMC_SCER = PMC_PCK;                 // processor clock
    PMC_PCER = 1u << BSP_ID_PIOA;       // PIO A clock
    BSP_IntDisAll();

    OSInit();
    (void)OSTaskCreateExt(AppTaskConsole, nullptr, &AppConsoleStk[APP_CONSOLE_STK_SIZE - 1u], APP_TASK_CONSOLE_PRIO,
                          APP_TASK_CONSOLE_PRIO, &AppConsoleStk[0], APP_CONSOLE_STK_SIZE, nullptr,
                          OS_TASK_OPT_STK_CHK | OS_TASK_OPT_STK_CLR);
    INT8U err;
    OSTaskNameSet(APP_TASK_CONSOLE_PRIO, reinterpret_cast<INT8U *>(const_cast<char *>("console")), &err);
    OSStart();
    return 0;
}
