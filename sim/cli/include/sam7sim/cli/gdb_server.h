// A GDB remote serial protocol server for the simulated board: GDB (or
// gdb-multiarch) connects with `target remote :PORT` and debugs the firmware
// as it would through a JTAG probe, in simulated time, which passes only
// while GDB lets the firmware run.
//
// What it serves (all-stop, one thread, no threads reported):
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
//   0x03             interrupts a continue (stop reply T02)
//   k D vKill        end the session
//   qSupported qAttached qXfer QStartNoAckMode, vCont? (empty: GDB uses c/s)
// Stop replies: T05 at a breakpoint or after a step, T02 after an
// interrupt, T0B when the firmware died (the fault report goes to the message
// sink first), T06 when the run could not go on (an unserved semihosting
// call), W<status> when it exited through semihosting.
#pragma once

#include <sam7sim/board/simulator.h>

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sam7sim {

// A socket listening on 127.0.0.1:port (only this host can connect), or -1
// with `error` set.
int gdb_listen(uint16_t port, std::string& error);

class GdbServer {
 public:
  enum class End {
    kKilled,        // k or vKill
    kDetached,      // D
    kDisconnected,  // GDB closed the connection
    kQuit,          // the quit flag was set
    kFailed,        // the connection failed (error())
  };

  explicit GdbServer(Simulator& sim);

  // Where the server's messages go: fault reports, semihosting errors,
  // notes. `error` is false for notes. By default to stderr.
  using MessageFn = void (*)(void* ctx, bool error, const std::string& text);
  void set_messages(MessageFn fn, void* ctx);
  // Looked at while waiting and while the firmware runs: non-zero ends the
  // session (Ctrl-C in sam7sim's own terminal).
  void set_quit_flag(const volatile std::sig_atomic_t* flag) { quit_ = flag; }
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
  // Reads what the socket has (waiting up to timeout_ms); false on EOF/error.
  Input fill(int timeout_ms);
  Input next_packet(std::string& packet);
  bool send_packet(std::string_view payload);
  bool send_raw(std::string_view bytes);
  void message(bool error, const std::string& text);

  // One packet; sets end_ when the session is over. Returns the reply, or
  // nothing when no reply is due (k).
  std::optional<std::string> handle(const std::string& packet);
  std::string resume(bool step);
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
  std::string last_stop_ = "T05";
  std::optional<End> end_;
  std::string error_;
};

}  // namespace sam7sim
