// A cycle profile of the firmware: cycles per function, self and inclusive,
// with the calls between functions, written in callgrind's format (for
// KCachegrind, QCachegrind and callgrind_annotate).
//
// Every cycle of the run from the profile's start is charged to the
// instruction that used it, and an exception entry's cycles to the code at
// its vector, so the functions' self cycles add up to the run's total.
// Calls are seen, not decoded: a jump with LR holding the address after the
// jumping instruction (BL, MOV LR, PC + BX) is a call; reaching the return
// address of an open call (BX LR, POP or LDM with the PC, an exception
// return) ends it and any calls it left open. A jump to the first
// instruction of another function that is neither is a tail call: it ends
// with the call beneath it, or when a jump goes back into the function that
// made it. An exception entry is a call from the
// interrupted code to its vector.
//
// Each task has its own stack of open calls: an exception return into User
// or System mode ends the open exception calls and continues with the stack
// of the task OSTCBCur names (one stack for the start-up, and for an image
// without the kernel). Inclusive cycles count only while a call's stack runs,
// so a task's calls do not grow while other tasks run.
#pragma once

#include <sam7sim/board/observers.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace sam7sim {

class Profile {
 public:
  explicit Profile(Observers& observers);
  ~Profile();
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;

  // Charges the cycles up to now and ends every open call. Call once, at
  // the end of the run; the profile then stops counting.
  void finish();

  struct Function {
    std::string name;
    uint64_t self = 0;
    uint64_t inclusive = 0;  // self and everything it called, while its stack ran
    uint64_t calls = 0;      // times it was called
  };
  // By name.
  std::vector<Function> functions() const;
  uint64_t total() const { return total_; }

  // The callgrind file; `command` names the run. False on a write error.
  bool write_callgrind(std::FILE* out, const std::string& command) const;
  // The N functions with the most self cycles, as a table.
  std::string top(unsigned n) const;

 private:
  struct Frame {
    uint64_t start; // the stack's own cycle count when it began
    int callee;
    int call;       // index into calls_, -1 for a root
    uint32_t ret;   // the address the call returns to
    bool exception;
    bool root;      // the function a stack began in: not a call
    bool tail;      // a tail call: returns with the call beneath it
  };
  struct Stack {
    // frames[0] is a root that never ends, below the open frames
    // frames[1..depth]: the searches down the stack stop at it.
    std::vector<Frame> frames;
    size_t depth = 0;
    uint64_t elapsed = 0;  // cycles run on this stack, up to when it stopped running
    std::vector<unsigned> active;  // open frames per function (recursion)
    // Open frames by their return address's bucket: a jump whose bucket
    // is empty returns from nothing, and needs no search. (Tail calls are
    // not counted: each shares its return with a frame beneath it.)
    std::array<uint32_t, 64> returns{};
  };
  static unsigned return_bucket(uint32_t ret) { return (ret >> 1) & 63; }
  struct Call {
    int caller;
    uint32_t site;  // the slot of the calling instruction
    int callee;
    uint64_t count = 0;
    uint64_t inclusive = 0;
  };
  // A call site's last call: its callee beside its record, read at once.
  struct LastCall {
    int callee = -1;
    int call = -1;
  };

  static void on_jump(void* ctx, Cpu& cpu, uint32_t from, uint32_t to);
  static bool on_quick_jump(void* ctx, uint32_t from, uint32_t to, uint32_t lr, uint64_t cycles, Cpu::QuickJump where);
  static void on_exception(void* ctx, Cpu& cpu, const ExceptionEvent& event);
  static void on_mode(void* ctx, Cpu& cpu, uint32_t old_cpsr);
  static void on_task_resume(void* ctx, Cpu& cpu, uint32_t pc);

  void resume_task(uint32_t slot, uint64_t now);
  [[gnu::always_inline]] inline bool quick_jump(uint32_t from, uint32_t to, uint32_t lr, uint64_t now, bool thumb,
                                                uint32_t site, uint32_t slot);
  [[gnu::noinline, gnu::cold]] void slow_jump(Cpu& cpu, uint32_t from, uint32_t to);
  [[gnu::always_inline]] inline void jumped(uint32_t lr, bool thumb, uint32_t pc, uint32_t slot, uint32_t site,
                                            uint32_t next, uint64_t now);
  // The function of a slot (named the first time it is asked).
  int function_of(uint32_t slot) {
    const int f = fn_of_[slot];
    return f != -2 ? f : name_function(slot);
  }
  int name_function(uint32_t slot);
  enum class Opens : uint8_t { kCall, kTailCall, kException, kRoot };
  [[gnu::always_inline]] inline void push(uint32_t site, uint32_t target_slot, uint32_t ret, Opens what, uint64_t now);
  [[gnu::always_inline]] inline void open(int callee, int call, uint32_t ret, Opens what, uint64_t now);
  [[gnu::always_inline]] inline void pop(uint64_t now);
  // The running stack: its frames and counts where the jumps reach them
  // with the fewest loads (top_ is its frames[depth]).
  void select(Stack& stack);
  void deselect() { stack_->depth = depth(); }
  size_t depth() const { return static_cast<size_t>(top_ - stack_->frames.data()); }
  bool room() const { return top_ + 1 != end_; }
  [[gnu::noinline]] void grow();
  void switch_stack(uint32_t key, uint32_t pc_slot, uint64_t now);
  // The running stack's own cycle count.
  uint64_t stack_time(uint64_t now) const { return now - offset_; }

  Observers& obs_;
  Simulator& sim_;
  const Bus& bus_;
  std::vector<uint64_t> cost_;   // per code slot
  std::vector<int> fn_of_;       // per code slot: index into names_, -2 not looked up yet
  std::vector<uint8_t> starts_;  // per code slot: 1 where a function symbol begins
  std::vector<std::string> names_;
  std::vector<uint32_t> fn_addr_;  // first address of each function
  std::vector<Call> calls_;
  std::map<std::pair<uint32_t, int>, int> call_index_;  // (site, callee) -> calls_
  std::vector<LastCall> last_call_;  // per code slot
  std::vector<uint64_t> inclusive_;
  std::map<uint32_t, Stack> stacks_;
  Stack* stack_ = nullptr;
  Frame* top_ = nullptr;
  Frame* end_ = nullptr;  // past the running stack's frames' room
  unsigned* active_ = nullptr;
  uint32_t* returns_ = nullptr;
  uint64_t offset_ = 0;  // the cycles not run on the running stack
  uint32_t step_ = 4;  // the size of an instruction in the state the core is in
  bool switch_pending_ = false;
  static constexpr uint32_t kNoResume = 1;  // no instruction address is odd
  uint32_t resume_at_ = kNoResume;
  // What the core may leave out: every jump while a resumption is due.
  Cpu::JumpFilter filter_;
  // (And every jump once the profile has finished, for slow_jump to ignore.)
  void refresh_filter() { filter_.all = switch_pending_ || resume_at_ != kNoResume || finished_; }
  bool finished_ = false;
  uint64_t start_cycles_ = 0;
  uint64_t total_ = 0;
};

}  // namespace sam7sim
