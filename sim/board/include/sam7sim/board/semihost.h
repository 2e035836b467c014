// ARM semihosting: the calls a firmware makes to its host through
// SWI 0x123456 (ARM state) or SWI 0xAB (Thumb state), with the operation in
// r0 and its argument (a value, or the address of a block of words) in r1.
//
// Supported: SYS_OPEN (":tt" only), SYS_CLOSE, SYS_WRITEC, SYS_WRITE0,
// SYS_WRITE (handles 1 = stdout, 2 = stderr), SYS_READC, SYS_READ (handle
// 3 = the console's input, stdin), SYS_ISTTY, SYS_CLOCK, SYS_TIME,
// SYS_ERRNO, SYS_HEAPINFO, SYS_EXIT, SYS_EXIT_EXTENDED, SYS_ELAPSED and
// SYS_TICKFREQ. Clocks are simulated time (SYS_ELAPSED counts nanoseconds),
// except SYS_TIME, which is the host's calendar time. Any other operation
// stops the run with an error naming it: a firmware that needs it would
// otherwise go on with a result it cannot use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sam7sim {

// What the semihosting calls reach of the machine and the host.
class SemihostEnv {
 public:
  virtual ~SemihostEnv() = default;
  // Copy to or from flash and SRAM without side effects; false if any byte
  // of the range is outside them.
  virtual bool read_memory(uint32_t addr, void* dst, uint32_t size) = 0;
  virtual bool write_memory(uint32_t addr, const void* src, uint32_t size) = 0;
  virtual uint64_t now_ps() const = 0;
  // handle 1 is the simulator's stdout, 2 its stderr.
  virtual void output(int handle, std::string_view text) = 0;
  // Console input: up to `max` bytes, waiting for at least one; 0 at the end
  // of the input. The simulated clock stands still meanwhile, as a target
  // halted by its debugger does.
  virtual size_t read_console(char* dst, size_t max) = 0;
};

inline constexpr uint32_t kSemihostSwiArm = 0x123456;
inline constexpr uint32_t kSemihostSwiThumb = 0xAB;
inline constexpr uint32_t kAdpStoppedApplicationExit = 0x20026;
inline constexpr uint64_t kSemihostTickHz = 1'000'000'000;  // SYS_ELAPSED ticks

struct SemihostResult {
  enum class Action {
    kResume,  // r0 = result; the firmware continues after the SWI
    kExit,    // the firmware asked to stop; exit_status is its status
    kError,   // the call cannot be served; message says why
  };
  Action action = Action::kResume;
  uint32_t r0 = 0;
  int exit_status = 0;
  std::string message;  // kExit with a failure reason, or kError
};

class Semihost {
 public:
  explicit Semihost(SemihostEnv& env) : env_(env) {}
  SemihostResult call(uint32_t op, uint32_t arg);

  // The name of an operation ("SYS_WRITE0"), or "unknown".
  static const char* name(uint32_t op);

 private:
  bool words(uint32_t addr, uint32_t* out, unsigned count);
  SemihostResult write(uint32_t block);
  SemihostResult write0(uint32_t addr);
  SemihostResult read(uint32_t block);
  SemihostResult open(uint32_t block);
  SemihostResult exit(uint32_t reason, uint32_t status, bool extended);
  SemihostResult bad_block(uint32_t op, uint32_t addr);
  // A result the firmware asked for at an address it cannot write.
  SemihostResult bad_write(uint32_t op, uint32_t addr, uint32_t size);
  SemihostResult fail(int errno_value);

  SemihostEnv& env_;
  uint32_t errno_ = 0;
};

}  // namespace sam7sim
