/*
 * Reads the kernel's task list straight out of the simulated memory. detect() first builds the map
 * for this, with symbol addresses from the ELF image and member offsets from its debugging
 * information, and gives up with a reason when something required is absent. After that tasks()
 * follows the linked task records, task_at() decodes one record into a TaskInfo, and the TaskInfo
 * methods turn the result into text or registers. Memory is fetched through read(), or through
 * peek_bytes() for saved frames.
 */
#include <sam7sim/board/kernel_view.h>

#include <sam7sim/chip/text.h>

#include <algorithm>
#include <set>

namespace sam7sim {
namespace {

// The kernel's task status bits.
constexpr uint8_t kStatSem = 0x01, kStatQ = 0x04, kStatSuspend = 0x08, kStatFlag = 0x20;

constexpr unsigned kMaxTasks = 256;  // more than any kernel build can create

}  // namespace

std::string TaskInfo::state_text(bool kernel_running) const {
  if (current && kernel_running) return "running";
  std::string s;
  const char* what = nullptr;
  if (stat & kStatSem) {
    what = "a semaphore";
  } else if (stat & kStatQ) {
    what = "a queue";
  } else if (stat & kStatFlag) {
    what = "an event flag group";
  }
  // delay doubles as the time-out of a wait: stat 0x09 with delay 5 and no event gives "waiting on
  // a semaphore (time-out in 5 ticks), suspended". With delay 0 no time-out is shown.
  if (what != nullptr) {
    s = std::string("waiting on ") + what;
    if (event != 0) s += " " + hex32(event);
    if (delay != 0) s += " (time-out in " + std::to_string(delay) + " ticks)";
  } else if (delay != 0) {
    s = "delayed " + std::to_string(delay) + " ticks";
  }
  if (stat & kStatSuspend) s = s.empty() ? "suspended" : s + ", suspended";
  if (s.empty()) s = "ready";
  return s;
}

std::string TaskInfo::label() const {
  if (!name.empty() && name != "?") return name;
  if (!stack_symbol.empty()) return "task on " + stack_symbol;
  return "task prio " + std::to_string(prio);
}

bool TaskInfo::saved_registers(uint32_t (&r)[16], uint32_t& cpsr) const {
  if (!frame_valid) return false;
  cpsr = frame[kTaskFrameCpsr];
  for (unsigned n = 0; n < 13; ++n) r[n] = frame[1 + n];
  // The stack pointer is not taken from the frame. It is computed as the address just above it,
  // the value the task has once the frame is popped.
  r[13] = stack_ptr + 4 * kTaskFrameWords;
  r[14] = frame[14];
  r[15] = frame[15];
  return true;
}

std::optional<KernelView> KernelView::detect(const ElfImage& image, const DebugInfo& debug, std::string& why_not) {
  KernelView v;
  struct Sym {
    const char* name;
    uint32_t* addr;
  } syms[] = {{"OSTCBList", &v.list_}, {"OSTCBCur", &v.cur_}, {"OSRunning", &v.running_},
              {"OSTime", &v.time_}, {"OSIntNesting", &v.nesting_}};
  for (const Sym& s : syms) {
    const Symbol* sym = image.symbol(s.name);
    if (sym == nullptr) {
      why_not = std::string("no kernel in the image (no symbol ") + s.name + ")";
      return std::nullopt;
    }
    *s.addr = sym->addr;
  }
  if (const Symbol* t = image.symbol("OSTime"); t->size == 2 || t->size == 4) v.time_size_ = t->size;
  const DebugInfo::Record* tcb = debug.record("OS_TCB");
  if (tcb == nullptr) tcb = debug.record("os_tcb");
  if (tcb == nullptr) {
    why_not = "the image has no debugging information for the task record OS_TCB" +
              (debug.reason().empty() ? std::string() : " (" + debug.reason() + ")");
    return std::nullopt;
  }
  v.tcb_size_ = tcb->size;
  struct Want {
    const char* name;
    Field* field;
    bool required;
  } wants[] = {
      {"OSTCBStkPtr", &v.stk_ptr_, true},       {"OSTCBStkBottom", &v.stk_bottom_, false},
      {"OSTCBStkSize", &v.stk_size_, false},    {"OSTCBNext", &v.next_, true},
      {"OSTCBEventPtr", &v.event_, false},      {"OSTCBDly", &v.dly_, false},
      {"OSTCBStat", &v.stat_, true},            {"OSTCBPendTO", &v.pend_to_, false},
      {"OSTCBPrio", &v.prio_, true},            {"OSTCBTaskName", &v.name_, false},
      {"OSTCBCtxSwCtr", &v.ctx_sw_, false},
  };
  for (const Want& w : wants) {
    const DebugInfo::Member* m = tcb->member(w.name);
    // Every field but the name is fetched by read(), which takes at most 4 bytes. An unusable
    // optional member leaves its Field as it was, and field() returns 0 for a Field of size 0.
    if (m == nullptr || m->size == 0 || (w.field != &v.name_ && m->size > 4)) {
      if (w.required) {
        why_not = std::string("the task record OS_TCB has no usable member ") + w.name;
        return std::nullopt;
      }
      continue;
    }
    *w.field = {m->offset, m->size};
  }
  for (const Symbol& s : image.symbols)
    if (!s.function && !s.absolute && s.size != 0 && s.addr >= kSramBase && s.addr + s.size <= kSramBase + kSramSize)
      v.arrays_.push_back(s);
  // array_at() searches by bisection and needs this order.
  std::sort(v.arrays_.begin(), v.arrays_.end(), [](const Symbol& a, const Symbol& b) { return a.addr < b.addr; });
  if (const DebugInfo::Record* ev = debug.record("OS_EVENT"); ev != nullptr) {
    if (const DebugInfo::Member* m = ev->member("OSEventType"); m != nullptr && m->size == 1) {
      v.event_type_ = {m->offset, 1};
    }
  }
  return v;
}

const Symbol* KernelView::array_at(uint32_t addr) const {
  auto it = std::upper_bound(arrays_.begin(), arrays_.end(), addr, [](uint32_t a, const Symbol& s) { return a < s.addr; });
  if (it == arrays_.begin()) return nullptr;
  --it;
  // The nearest start at or below addr may still end before it: an array at 0x00201000 of 0x400
  // bytes covers 0x002013FF but not 0x00201400.
  return addr - it->addr < it->size ? &*it : nullptr;
}

// Failure also gives 0, so callers cannot tell an unreadable address from a stored 0.
uint32_t KernelView::read(const Bus& bus, uint32_t addr, uint32_t size) {
  uint32_t value = 0;
  if (size == 4 || size == 2 || size == 1) {
    if (bus.peek(addr, size, value)) return value;
    return 0;
  }
  return 0;
}

uint32_t KernelView::field(const Bus& bus, uint32_t tcb, const Field& f) const {
  return f.size == 0 ? 0 : read(bus, tcb + f.offset, f.size);
}

uint32_t KernelView::current_tcb(const Bus& bus) const { return read(bus, cur_, 4); }
bool KernelView::running(const Bus& bus) const { return read(bus, running_, 1) != 0; }
uint32_t KernelView::time(const Bus& bus) const { return read(bus, time_, time_size_); }
uint8_t KernelView::interrupt_nesting(const Bus& bus) const { return static_cast<uint8_t>(read(bus, nesting_, 1)); }

TaskInfo KernelView::task_at(const Bus& bus, uint32_t tcb) const {
  TaskInfo t;
  t.tcb = tcb;
  t.prio = static_cast<uint8_t>(field(bus, tcb, prio_));
  t.stat = static_cast<uint8_t>(field(bus, tcb, stat_));
  t.pend_timed_out = field(bus, tcb, pend_to_) != 0;
  t.delay = static_cast<uint16_t>(field(bus, tcb, dly_));
  t.event = field(bus, tcb, event_);
  if (t.event != 0 && event_type_.size != 0) t.event_type = static_cast<uint8_t>(read(bus, t.event + event_type_.offset, 1));
  t.stack_ptr = field(bus, tcb, stk_ptr_);
  t.stack_bottom = field(bus, tcb, stk_bottom_);
  // The stack size is recorded in 4-byte words, so 128 becomes 512 bytes.
  t.stack_size = 4 * field(bus, tcb, stk_size_);
  t.ctx_switches = field(bus, tcb, ctx_sw_);
  t.current = tcb == current_tcb(bus);
  // The recorded stack size is preferred. When it reads as 0, the SRAM data symbol that contains
  // the saved stack pointer supplies the extent, and its name lets label() identify an unnamed
  // task.
  if (t.stack_size != 0) {
    t.extent_bottom = t.stack_bottom;
    t.extent_top = t.stack_top();
  } else if (const Symbol* a = array_at(t.stack_ptr); a != nullptr) {
    t.extent_bottom = a->addr;
    t.extent_top = a->addr + a->size;
    t.stack_symbol = a->name;
  }
  for (uint32_t i = 0; i < name_.size; ++i) {
    const uint32_t c = read(bus, tcb + name_.offset + i, 1);
    if (c == 0) break;
    // Bytes outside printable ASCII become '?'. The loop is also bounded by the member's size, so
    // a name without a terminator ends there.
    t.name += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
  }
  if (name_.size == 0) t.name = "prio " + std::to_string(t.prio);
  // A running task's frame is stale: its registers are the core's.
  if (!(t.current && running(bus)) && (t.stack_ptr & 3) == 0) {
    t.frame_valid = bus.peek_bytes(t.stack_ptr, t.frame, sizeof t.frame);
  }
  return t;
}

std::vector<TaskInfo> KernelView::tasks(const Bus& bus) const {
  std::vector<TaskInfo> out;
  std::set<uint32_t> seen;
  uint32_t tcb = read(bus, list_, 4);
  // A record seen before ends the walk, so a list that loops back, A to B to A, yields two tasks
  // instead of running on.
  while (tcb != 0 && out.size() < kMaxTasks && seen.insert(tcb).second) {
    // A pointer outside the SRAM or not word-aligned is not followed as a task record; the tasks
    // found so far are still returned.
    if (tcb < kSramBase || tcb + tcb_size_ > kSramBase + kSramSize || (tcb & 3) != 0) break;
    out.push_back(task_at(bus, tcb));
    tcb = field(bus, tcb, next_);
  }
  return out;
}

}  // namespace sam7sim
