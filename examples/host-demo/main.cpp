// Torvanex on a PC: the real kernel on the host port, in virtual time.
//
// A producer task sends five readings through a message queue to a consumer
// task, which spends 40 ms of simulated busy time on each. A periodic
// software timer reports every 300 ms. A supervisor task calibrates the
// statistics task, waits on a semaphore until every reading is processed,
// prints the processor usage and ends the run. Ticks are virtual (1 ms
// each) and raised by the idle task, so the output is the same on every run.

#include <cstdio>
#include <cstring>

#include "host_port.h"
#include "torvanex.h"

namespace {

constexpr INT8U kSupervisorPrio = 1u;
constexpr INT8U kConsumerPrio   = 3u;
constexpr INT8U kProducerPrio   = 4u;
constexpr int   kReadings       = 5;

OS_STK supervisor_stk[64];
OS_STK consumer_stk[64];
OS_STK producer_stk[64];

OS_EVENT *readings_q;
void     *readings_slots[4];
OS_EVENT *all_seen;
int       readings[kReadings];

INT8U *Name(const char *s)
{
    return const_cast<INT8U *>(reinterpret_cast<const INT8U *>(s));
}

void Report(void *ptmr, void *parg)
{
    static int reports;
    (void)ptmr;
    (void)parg;
    std::printf("%6u ms  timer: report %d\n", static_cast<unsigned>(OSTimeGet()), ++reports);
}

void Producer(void *)
{
    for (int i = 0; i < kReadings; i++) {
        OSTimeDly(250);
        readings[i] = 20 + 3 * i;
        std::printf("%6u ms  producer: reading %d = %d\n", static_cast<unsigned>(OSTimeGet()), i,
                    readings[i]);
        OSQPost(readings_q, &readings[i]);
    }
    OSTaskDel(OS_PRIO_SELF);
}

void Consumer(void *)
{
    for (int seen = 0; seen < kReadings; seen++) {
        INT8U      err;
        const int *reading = static_cast<int *>(OSQPend(readings_q, 0, &err));
        std::printf("%6u ms  consumer: got %d, processing for 40 ms\n",
                    static_cast<unsigned>(OSTimeGet()), *reading);
        torvanex::host::Ticks(40u);  // busy: virtual time passes, the idle task does not run
    }
    OSSemPost(all_seen);
    OSTaskDel(OS_PRIO_SELF);
}

void Supervisor(void *)
{
    INT8U err;
    OSStatInit();
    std::printf("%6u ms  supervisor: %u idle loops per 100 ms measured\n",
                static_cast<unsigned>(OSTimeGet()), static_cast<unsigned>(OSIdleCtrMax));

    OS_TMR *report = OSTmrCreate(3u, 3u, OS_TMR_OPT_PERIODIC, &Report, nullptr, Name("report"), &err);
    OSTmrStart(report, &err);
    OSTaskCreate(&Consumer, nullptr, &consumer_stk[63], kConsumerPrio);
    OSTaskCreate(&Producer, nullptr, &producer_stk[63], kProducerPrio);

    OSSemPend(all_seen, 0, &err);
    std::printf("%6u ms  supervisor: all %d readings processed\n",
                static_cast<unsigned>(OSTimeGet()), kReadings);
    // The statistics task measures every 100 ms; wait for the period that
    // holds the last processing.
    OSTimeDly(100);
    std::printf("%6u ms  supervisor: CPU usage %d %% over the last 100 ms, %u context switches\n",
                static_cast<unsigned>(OSTimeGet()), OSCPUUsage, static_cast<unsigned>(OSCtxSwCtr));
    torvanex::host::Stop();
}

constexpr const char kUsage[] =
    "usage: torvanex-host-demo [--help]\n"
    "\n"
    "Runs the Torvanex kernel as this process (the host port): a producer task\n"
    "sends five readings through a message queue to a consumer, a periodic timer\n"
    "reports every 300 ms, and a supervisor ends the run once every reading is\n"
    "processed. Time is virtual (1 ms ticks), so every run prints the same.\n"
    "\n"
    "exit status: 0 when the supervisor ended the run, 1 otherwise, 2 for a bad\n"
    "command line.\n";

}  // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        std::fprintf(stderr, "torvanex-host-demo: unknown option '%s'\nTry 'torvanex-host-demo --help'.\n",
                     argv[i]);
        return 2;
    }
    torvanex::host::Reset();
    OSInit();
    readings_q = OSQCreate(readings_slots, 4);
    all_seen   = OSSemCreate(0);
    OSTaskCreate(&Supervisor, nullptr, &supervisor_stk[63], kSupervisorPrio);

    std::printf("Torvanex %u.%02u on the host port\n", OSVersion() / 100u, OSVersion() % 100u);
    const torvanex::host::RunResult result = torvanex::host::Run(10000u);
    std::printf("run ended: %s after %u ticks\n", torvanex::host::RunResultName(result),
                static_cast<unsigned>(OSTimeGet()));
    return (result == torvanex::host::kStopped) ? 0 : 1;
}
