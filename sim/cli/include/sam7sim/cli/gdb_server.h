// A GDB remote serial protocol server for the simulated board: GDB (or
// gdb-multiarch) connects with `target remote :PORT` and debugs the firmware
// as it would through a JTAG probe, in simulated time, which passes only
// while GDB lets the firmware run.
//
// What it serves (all-stop):
//   ?  g G  p P      stop reason, registers r0-r15 and cpsr (GDB's ARM
//                    numbering: cpsr is register 25, described by the target
//                    description qXfer:features:read:target.xml)
//   m M X            memory: flash and SRAM through the bus's
//                    side-effect-free view (writes into the flash range
//                    change the flash itself, as programming would);
//                    peripheral registers read without side effects (E01
//                    where there is no readable register); peripheral writes
//                    are aligned words, with the register's effect
//   c s              continue, one instruction (ARM or Thumb); an optional
//                    address to resume at
//   Z0 z0 Z1 z1      breakpoints, both kinds the core's execution breakpoints
//   Z2 Z3 Z4 z2-z4   watchpoints (write, read, access) of any size and
//                    number: memory watches on the bus (see below)
//   0x03             interrupts a continue (stop reply T02)
//   k D vKill        end the session (k also while the firmware runs)
//   qfThreadInfo qsThreadInfo qThreadExtraInfo qC Hg Hc T
//                    the kernel's tasks as threads (see below)
//   qRcmd            monitor commands (monitor help lists them)
//   qSupported qAttached qXfer QStartNoAckMode, vCont? (empty: GDB uses c/s)
// Stop replies: T05 at a breakpoint or after a step, T05 with watch:,
// rwatch: or awatch: at a watchpoint, T02 after an interrupt, T0B when the
// firmware died (the fault report goes to the message sink first), T06 when
// the run could not go on (an unserved semihosting call), W<status> when it
// exited through semihosting or reached the run limit (set_run_limit). Every
// T reply names the thread.
//
// Threads: with the kernel in the image (Simulator::kernel()), every task
// the kernel has created is a thread whose id is its priority + 1; its
// registers are the core's while it is the running task (OSTCBCur) and its
// saved 16-word frame otherwise (register writes go into that frame; its SP
// cannot be written). Before the kernel runs, the core is one more thread,
// kBootThread ("main"), beside the tasks created so far. Without the kernel
// the firmware is the one thread 1.
//
// Watchpoints stop after the access is done, after its instruction. GDB
// expects a watchpoint on this architecture to stop before the instruction
// and steps over it itself; so the stop is reported with the PC at the
// accessing instruction, and the step (or the continue to the breakpoint
// GDB puts after it) that follows completes at once where the core already
// is. No watchpoint costs nothing; while some are set the bus checks the
// accesses to the 1 MB windows that hold them (see bus.h).
#pragma once

#include <sam7sim/board/simulator.h>

#include <csignal>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

namespace sam7sim {

// A socket listening on 127.0.0.1:port (only this host can connect), or -1
// with `error` set. Port 0 picks a free port; `bound` receives the port.
int gdb_listen(uint16_t port, std::string& error, uint16_t* bound = nullptr);

class GdbServer {
 public:
  enum class End {
    kKilled,        // k or vKill
    kDetached,      // D
    kDisconnected,  // GDB closed the connection
    kQuit,          // the quit flag was set
    kFailed,        // the connection failed (error())
  };

  // The core's thread before the kernel runs.
  static constexpr uint32_t kBootThread = 0x100;

  explicit GdbServer(Simulator& sim);
  ~GdbServer();

  // Where the server's messages go: fault reports, semihosting errors,
  // notes. `error` is false for notes. By default to stderr.
  using MessageFn = void (*)(void* ctx, bool error, const std::string& text);
  void set_messages(MessageFn fn, void* ctx);
  // Looked at while waiting and while the firmware runs: non-zero ends the
  // session (Ctrl-C in sam7sim's own terminal).
  void set_quit_flag(const volatile std::sig_atomic_t* flag) { quit_ = flag; }
  // A limit on the firmware's run (simulated time, instructions; kNoLimit
  // for none): when a continue reaches it the firmware is over, as if it
  // had exited with status 0 (stop reply W00).
  void set_run_limit(uint64_t until_ps, uint64_t instructions);
  // Called between the slices of a continue (the UART's host input).
  using SliceFn = void (*)(void* ctx);
  void set_between_slices(SliceFn fn, void* ctx) {
    slice_fn_ = fn;
    slice_ctx_ = ctx;
  }

  // Waits for one debugger on a listening socket and serves it; the
  // connection is closed on return, the listening socket is not.
  End accept_and_serve(int listen_fd);
  // Serves the debugger on a connected socket until it kills or detaches,
  // hangs up, or the quit flag is set. Does not close fd.
  End serve(int fd);
  const std::string& error() const { return error_; }

 private:
  enum class Input { kPacket, kInterrupt, kClosed, kQuit, kFailed };

  bool quit() const { return quit_ != nullptr && *quit_ != 0; }
  // A write that failed because GDB hung up ends the session as a hang-up.
  End failure() const { return hung_up_ ? End::kDisconnected : End::kFailed; }
  // Reads what the socket has (waiting up to timeout_ms); false on EOF/error.
  Input fill(int timeout_ms);
  Input next_packet(std::string& packet);
  bool send_packet(std::string_view payload);
  bool send_raw(std::string_view bytes);
  void message(bool error, const std::string& text);

  // Takes the next complete packet out of in_, if there is one; an interrupt
  // byte outside packets (or in a packet cut short by the next '$') is
  // reported first.
  std::optional<Input> take_packet(std::string& packet);

  // One packet; sets end_ when the session is over. Returns the reply, or
  // nothing when no reply is due (k).
  std::optional<std::string> handle(const std::string& packet);
  std::optional<std::string> resume(bool step);
  std::string stop_text(const std::string& signal);
  std::optional<std::string> limit_reached();

  // Threads.
  struct Thread {
    uint32_t id;
    bool live;      // the core's registers are its registers
    TaskInfo task;  // for a task
  };
  std::vector<Thread> threads();
  uint32_t current_thread_id();
  // The selected thread (Hg) if it is a task that is not running, else nothing
  // (the core's registers).
  std::optional<TaskInfo> selected_task();
  std::string select_thread(std::string_view args);
  std::string thread_alive(std::string_view args);
  std::string thread_info(const Thread& t);
  std::string write_frame_word(const TaskInfo& t, unsigned reg, uint32_t value);

  // Watchpoints.
  struct Watchpoint {
    GdbServer* server;
    char type;  // '2' write, '3' read, '4' access
    uint32_t addr, len;
    unsigned bus_id;
  };
  static void on_watch(void* ctx, const Bus::MemoryAccess& access);
  std::string watchpoint(char type, std::string_view args, bool insert);
  void clear_watchpoints();

  std::string monitor(std::string_view hex_command);
  std::string stop_reply(const RunOutcome& outcome);
  std::string read_registers();
  std::string write_registers(std::string_view hex);
  std::string read_register(std::string_view args);
  std::string write_register(std::string_view args);
  std::string read_memory(std::string_view args);
  std::string write_memory(std::string_view args, bool binary);
  std::string breakpoint(std::string_view args, bool insert);
  std::string query(const std::string& packet);
  bool peek_byte(uint32_t addr, uint8_t& value);

  Simulator& sim_;
  MessageFn message_fn_ = nullptr;
  void* message_ctx_ = nullptr;
  const volatile std::sig_atomic_t* quit_ = nullptr;
  SliceFn slice_fn_ = nullptr;
  void* slice_ctx_ = nullptr;

  int fd_ = -1;
  std::string in_;           // bytes received and not yet used
  std::string last_sent_;    // for a retransmission on '-'
  bool ack_ = true;          // acknowledgements until QStartNoAckMode
  bool stop_acks_ = false;   // QStartNoAckMode received, its reply not yet sent
  bool exited_ = false;      // the firmware exited: nothing more to run
  bool hung_up_ = false;     // a write found the connection closed by GDB
  std::string last_stop_ = "T05";
  std::string last_signal_ = "05";
  uint64_t until_ps_ = UINT64_MAX, max_instructions_ = UINT64_MAX;
  uint32_t general_thread_ = 0;  // Hg: 0 = the current one
  std::vector<std::unique_ptr<Watchpoint>> watchpoints_;
  // The watchpoint hit during the last run: its kind and the data address.
  std::optional<std::pair<char, uint32_t>> hit_;
  uint32_t hit_pc_ = 0;
  // Set while the stop at a watchpoint is shown before its instruction: the
  // PC GDB is told.
  std::optional<uint32_t> rewound_pc_;
  std::optional<End> end_;
  std::string error_;
};

}  // namespace sam7sim
