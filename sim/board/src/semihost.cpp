/*
 * Answers the semihosting requests of the firmware: an operation number and an argument, usually
 * the address of a block of words in the board's memory. call() picks the operation, fetches its
 * arguments through env_, which also supplies the console and the simulated time, and returns what
 * the simulator is to do next. There are three outcomes: resume with a value for r0, exit with a
 * status, or stop with an error message. Failures a program can handle resume and leave their
 * cause in errno_ for SYS_ERRNO; unreadable argument blocks and unsupported operations give the
 * error outcome.
 */
#include <sam7sim/board/semihost.h>

#include <sam7sim/chip/text.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

namespace sam7sim {
namespace {

enum Op : uint32_t {
  kSysOpen = 0x01,
  kSysClose = 0x02,
  kSysWritec = 0x03,
  kSysWrite0 = 0x04,
  kSysWrite = 0x05,
  kSysRead = 0x06,
  kSysReadc = 0x07,
  kSysIserror = 0x08,
  kSysIstty = 0x09,
  kSysSeek = 0x0A,
  kSysFlen = 0x0C,
  kSysTmpnam = 0x0D,
  kSysRemove = 0x0E,
  kSysRename = 0x0F,
  kSysClock = 0x10,
  kSysTime = 0x11,
  kSysSystem = 0x12,
  kSysErrno = 0x13,
  kSysGetCmdline = 0x15,
  kSysHeapinfo = 0x16,
  kSysExit = 0x18,
  kSysExitExtended = 0x20,
  kSysElapsed = 0x30,
  kSysTickfreq = 0x31,
};

constexpr uint32_t kStdout = 1;
constexpr uint32_t kStderr = 2;
constexpr uint32_t kStdin = 3;  // handles are non-zero
constexpr uint32_t kFailed = 0xFFFF'FFFF;  // -1 in r0
constexpr uint32_t kMaxString = 64 * 1024;  // a SYS_WRITE0 string cannot be longer than the memory
constexpr uint32_t kMaxBlock = 64 * 1024;   // nor a SYS_WRITE or SYS_READ buffer

const char* reason_name(uint32_t reason) {
  static const char* const names[] = {
      "BranchThroughZero", "UndefinedInstr", "SoftwareInterrupt", "PrefetchAbort", "DataAbort",
      "AddressException",  "IRQ",            "FIQ"};
  static const char* const names2[] = {"BreakPoint",          "WatchPoint",    "StepComplete",
                                       "RunTimeErrorUnknown", "InternalError", "UserInterruption",
                                       "ApplicationExit",     "StackOverflow", "DivisionByZero",
                                       "OSSpecific"};
  // The two tables cover separate ranges, with a gap from 0x20008 to 0x2001F that has no names.
  // For example, 0x20023 is entry 3 of the second table, RunTimeErrorUnknown.
  if (reason >= 0x20000 && reason <= 0x20007) return names[reason - 0x20000];
  if (reason >= 0x20020 && reason <= 0x20029) return names2[reason - 0x20020];
  return "unknown reason";
}

SemihostResult resume(uint32_t r0) { return {SemihostResult::Action::kResume, r0, 0, {}}; }

}  // namespace

const char* Semihost::name(uint32_t op) {
  switch (op) {
    case kSysOpen: return "SYS_OPEN";
    case kSysClose: return "SYS_CLOSE";
    case kSysWritec: return "SYS_WRITEC";
    case kSysWrite0: return "SYS_WRITE0";
    case kSysWrite: return "SYS_WRITE";
    case kSysRead: return "SYS_READ";
    case kSysReadc: return "SYS_READC";
    case kSysIserror: return "SYS_ISERROR";
    case kSysIstty: return "SYS_ISTTY";
    case kSysSeek: return "SYS_SEEK";
    case kSysFlen: return "SYS_FLEN";
    case kSysTmpnam: return "SYS_TMPNAM";
    case kSysRemove: return "SYS_REMOVE";
    case kSysRename: return "SYS_RENAME";
    case kSysClock: return "SYS_CLOCK";
    case kSysTime: return "SYS_TIME";
    case kSysSystem: return "SYS_SYSTEM";
    case kSysErrno: return "SYS_ERRNO";
    case kSysGetCmdline: return "SYS_GET_CMDLINE";
    case kSysHeapinfo: return "SYS_HEAPINFO";
    case kSysExit: return "SYS_EXIT";
    case kSysExitExtended: return "SYS_EXIT_EXTENDED";
    case kSysElapsed: return "SYS_ELAPSED";
    case kSysTickfreq: return "SYS_TICKFREQ";
    default: return "unknown";
  }
}

SemihostResult Semihost::call(uint32_t op, uint32_t arg) {
  uint32_t w[2];
  switch (op) {
    case kSysOpen: return open(arg);
    case kSysClose:
      if (!words(arg, w, 1)) return bad_block(op, arg);
      // No state is kept per handle, so closing only checks the number, and a closed console
      // handle goes on working.
      return w[0] == kStdout || w[0] == kStderr || w[0] == kStdin ? resume(0) : fail(EBADF);
    case kSysWritec: {
      char c;
      // Here the argument points at the character itself, not at a block of words.
      if (!env_.read_memory(arg, &c, 1)) return bad_block(op, arg);
      env_.output(kStdout, {&c, 1});
      return resume(arg);
    }
    case kSysWrite0: return write0(arg);
    case kSysWrite: return write(arg);
    case kSysRead: return read(arg);
    case kSysReadc: {
      // The character, or -1 at the end of the input.
      char c;
      // The cast to uint8_t keeps a byte of 0xFF at 255, distinct from the -1 that marks the end
      // of input.
      return env_.read_console(&c, 1) == 1 ? resume(static_cast<uint8_t>(c)) : resume(kFailed);
    }
    case kSysIstty:
      if (!words(arg, w, 1)) return bad_block(op, arg);
      if (w[0] == kStdout || w[0] == kStderr || w[0] == kStdin) return resume(1);
      // Not fail(): its -1 in r0 is non-zero and could be taken for a yes.
      errno_ = EBADF;
      return resume(0);
    // Hundredths of a second of simulated time: 2.5 s is 2,500,000,000,000 ps and gives 250.
    // SYS_TIME, in contrast, reads the host's clock.
    case kSysClock: return resume(static_cast<uint32_t>(env_.now_ps() / 10'000'000'000ull));
    case kSysTime: return resume(static_cast<uint32_t>(std::time(nullptr)));
    case kSysErrno: return resume(errno_);
    case kSysHeapinfo: {
      // Four zeros: heap and stack unknown, the firmware keeps its own.
      const uint32_t zeros[4] = {};
      // Two steps: the argument points at a word, and that word holds the address of the result.
      if (!words(arg, w, 1)) return bad_block(op, arg);
      if (!env_.write_memory(w[0], zeros, sizeof zeros)) return bad_write(op, w[0], sizeof zeros);
      return resume(0);
    }
    // SYS_EXIT carries the reason in the argument itself and has no room for a status; the
    // extended form reads both from a block.
    case kSysExit: return exit(arg, 0, false);
    case kSysExitExtended:
      if (!words(arg, w, 2)) return bad_block(op, arg);
      return exit(w[0], w[1], true);
    case kSysElapsed: {
      const uint64_t ticks = env_.now_ps() / (1'000'000'000'000ull / kSemihostTickHz);
      // A 64-bit count, low word first, in the unit that SYS_TICKFREQ reports.
      const uint32_t out[2] = {static_cast<uint32_t>(ticks), static_cast<uint32_t>(ticks >> 32)};
      if (!env_.write_memory(arg, out, sizeof out)) return bad_write(op, arg, sizeof out);
      return resume(0);
    }
    case kSysTickfreq: return resume(static_cast<uint32_t>(kSemihostTickHz));
    default:
      // Operations that name() knows but this switch does not handle, such as SYS_SEEK, end up
      // here too, so the message can still name them.
      return {SemihostResult::Action::kError, 0, 0,
              std::string("semihosting operation ") + hex(op) + " (" + name(op) + ") is not supported by sam7sim"};
  }
}

bool Semihost::words(uint32_t addr, uint32_t* out, unsigned count) {
  uint8_t raw[16];
  // raw holds four words, so a larger count is refused before the read.
  if (count > 4 || !env_.read_memory(addr, raw, 4 * count)) return false;
  // Assembled as little-endian whatever the host's byte order: bytes 78 56 34 12 give 0x12345678.
  for (unsigned i = 0; i < count; ++i)
    out[i] = static_cast<uint32_t>(raw[4 * i]) | static_cast<uint32_t>(raw[4 * i + 1]) << 8 |
             static_cast<uint32_t>(raw[4 * i + 2]) << 16 | static_cast<uint32_t>(raw[4 * i + 3]) << 24;
  return true;
}

// [handle, buffer, count] -> r0 = bytes not written.
SemihostResult Semihost::write(uint32_t block) {
  uint32_t w[3];
  if (!words(block, w, 3)) return bad_block(kSysWrite, block);
  const uint32_t handle = w[0], buffer = w[1], count = w[2];
  if (handle != kStdout && handle != kStderr) {
    errno_ = EBADF;
    // Returning the full count says that nothing was written; the program goes on and can ask for
    // the errno.
    return resume(count);
  }
  // No memory of the board is larger than the flash: a longer buffer cannot
  // be read, and is refused before anything is allocated for it.
  if (count > kMaxBlock) {
    errno_ = EFAULT;
    return resume(count);
  }
  std::vector<char> text(count);
  if (count != 0 && !env_.read_memory(buffer, text.data(), count)) {
    errno_ = EFAULT;
    return resume(count);
  }
  env_.output(static_cast<int>(handle), {text.data(), text.size()});
  return resume(0);
}

// [handle, buffer, count] -> r0 = bytes not read: count at the end of the
// input. Like a read of a terminal, it returns what one wait brings.
SemihostResult Semihost::read(uint32_t block) {
  uint32_t w[3];
  if (!words(block, w, 3)) return bad_block(kSysRead, block);
  const uint32_t handle = w[0], buffer = w[1], count = w[2];
  if (handle != kStdin) {
    errno_ = EBADF;
    return resume(count);
  }
  if (count > kMaxBlock) {  // larger than any memory: refused before allocating
    errno_ = EFAULT;
    return resume(count);
  }
  std::vector<char> text(count);
  // A count of 0 returns at once without touching the console, which could otherwise wait for
  // input.
  size_t got = count == 0 ? 0 : env_.read_console(text.data(), count);
  // Keeps the copy below within text and the final subtraction from wrapping.
  if (got > count) got = count;
  if (got != 0 && !env_.write_memory(buffer, text.data(), static_cast<uint32_t>(got))) {
    errno_ = EFAULT;
    return resume(count);
  }
  // With a count of 100 and 12 bytes received, r0 is 88.
  return resume(count - static_cast<uint32_t>(got));
}

SemihostResult Semihost::write0(uint32_t addr) {
  std::string text;
  // The length is not known beforehand, so the string is read byte by byte: a larger read could
  // run past the end of memory although the string ends before it. The size of text doubles as the
  // offset of the next byte.
  for (char c; text.size() < kMaxString; text.push_back(c)) {
    if (!env_.read_memory(addr + static_cast<uint32_t>(text.size()), &c, 1)) return bad_block(kSysWrite0, addr);
    if (c == '\0') {
      // Output waits for the terminating zero, so a string that turns out to be unreadable prints
      // nothing.
      env_.output(kStdout, text);
      return resume(addr);
    }
  }
  // No zero within kMaxString bytes; the longest string accepted has 65,535 characters.
  return bad_block(kSysWrite0, addr);
}

// [path, mode, length]: only the console ":tt" exists. Read modes (0-3) give
// its input, write modes (4-7) stdout, append modes (8-11) stderr.
SemihostResult Semihost::open(uint32_t block) {
  uint32_t w[3];
  if (!words(block, w, 3)) return bad_block(kSysOpen, block);
  const uint32_t path = w[0], mode = w[1], length = w[2];
  char name[4] = {};
  // The length excludes the terminating zero. It is tested first, so a path of another length is
  // never read, and an unreadable path counts as a file not found.
  if (length != 3 || !env_.read_memory(path, name, 3) || std::string_view(name, 3) != ":tt") return fail(ENOENT);
  if (mode <= 3) return resume(kStdin);
  if (mode >= 4 && mode <= 7) return resume(kStdout);
  if (mode >= 8 && mode <= 11) return resume(kStderr);
  return fail(EINVAL);
}

SemihostResult Semihost::exit(uint32_t reason, uint32_t status, bool extended) {
  SemihostResult r{SemihostResult::Action::kExit, 0, 0, {}};
  if (reason == kAdpStoppedApplicationExit) {
    // Only the low byte is kept: a status of 256 becomes 0, and -1 becomes 255.
    r.exit_status = extended ? static_cast<int>(status & 0xFF) : 0;
  } else {
    // Any other reason is a failure, whatever status came with it.
    r.exit_status = 1;
    r.message = std::string("firmware stopped with reason ") + hex(reason) + " (" + reason_name(reason) + ")";
  }
  return r;
}

SemihostResult Semihost::bad_block(uint32_t op, uint32_t addr) {
  return {SemihostResult::Action::kError, 0, 0,
          std::string(name(op)) + ": argument address " + hex(addr) + " is not in flash or SRAM"};
}

SemihostResult Semihost::bad_write(uint32_t op, uint32_t addr, uint32_t size) {
  uint8_t probe[16];
  // Reading back tells the two causes apart: an address that can be read but not written lies in
  // flash, while one that cannot be read is no memory at all. The probe has room for 16 bytes, the
  // size of the largest result, that of SYS_HEAPINFO.
  if (size > sizeof probe || !env_.read_memory(addr, probe, size)) return bad_block(op, addr);
  return {SemihostResult::Action::kError, 0, 0,
          std::string(name(op)) + ": result address " + hex(addr) + " is in flash, which is read-only"};
}

SemihostResult Semihost::fail(int errno_value) {
  // A later success does not clear the value; it stays until the next failure replaces it.
  errno_ = static_cast<uint32_t>(errno_value);
  return resume(kFailed);
}

}  // namespace sam7sim
