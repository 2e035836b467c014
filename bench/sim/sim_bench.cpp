// sim_bench: the speed of sam7sim. Prints simulated instructions per host
// second and the real-time factor on a CPU-bound program run from flash and
// from SRAM, beside the time qemu-arm takes for the same program, on the LED
// demonstration firmware, which idles most of the time, and on a loop of
// register-only ALU instructions run by the core alone. Every figure is
// taken with each engine (translations, block engine, interpreter) in the
// same run, and the ratios of their speeds printed below them.
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sam7sim/board/simulator.h>
#include <sam7sim/cpu/bus.h>
#include <sam7sim/cpu/cpu.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

// Measures how fast the simulator runs several workloads and prints one table row per workload and
// engine. For each workload main builds a closure that performs a single run; all_engines selects
// an engine through the environment, fastest repeats the closure and keeps the cheapest run, and
// print_row turns the result into rates. Since a core picks its engine when it is created, every
// run builds a new one. A failed workload prints its reason and is counted, the rest still run,
// and the count decides the exit status.
const char kUsage[] =
    "usage: sim_bench [options]\n"
    "Measures sam7sim: simulated instructions per host second (MIPS) and the\n"
    "real-time factor (simulated seconds per host second at the board's MCK,\n"
    "47.9232 MHz) on a CPU-bound program run from flash and from SRAM, with the\n"
    "time qemu-arm takes for the same program; and the real-time factor on the\n"
    "LED demonstration firmware, which idles most of the time; and the MIPS of\n"
    "a loop of register-only ALU instructions run by the core alone. Each runs\n"
    "with each engine: translate, blocks, interpreter ('translate / blocks':\n"
    "the block engine's host time over the translations', and so on). Host\n"
    "time is the processor time of the one thread that simulates (wall-clock\n"
    "in brackets).\n"
    "\n"
    "  --flash ELF         the CPU-bound program linked for flash\n"
    "  --sram ELF          the same linked for SRAM\n"
    "  --firmware ELF      the LED demonstration (torvanex.elf)\n"
    "  --firmware-time S   simulated seconds of the demonstration (default 10)\n"
    "  --qemu PATH         qemu-arm to compare with; 'none' to leave it out\n"
    "  --repeat N          runs of each measurement; the fastest counts (default 3)\n"
    "\n"
    "The defaults are the programs this build made and the firmware it builds.\n";

constexpr double kBoardMckHz = 47'923'200.0;
// Wall-clock seconds, enforced by alarm() in the child process.
constexpr unsigned kQemuLimitSeconds = 300;  // a hung qemu-arm is stopped, not waited for

// The default paths are macros that the build has to define as string literals.
struct Options {
  std::string flash = SIM_BENCH_FLASH_ELF;
  std::string sram = SIM_BENCH_SRAM_ELF;
  std::string firmware = SIM_BENCH_FIRMWARE_ELF;
  std::string qemu = SIM_BENCH_QEMU;
  unsigned firmware_seconds = 10;
  unsigned repeat = 3;
};

// Exits with 2, so a caller can tell a bad command line from a failed measurement, which exits
// with 1.
[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr, "sim_bench: %s (try --help)\n", message.c_str());
  std::exit(2);
}

// Accepts a whole decimal number from 1 to max. The end pointer rejects trailing text such as 10x,
// errno catches overflow, and -5 wraps to a huge unsigned value that exceeds max. The callers'
// maxima fit in unsigned, so the narrowing loses nothing.
unsigned parse_count(const char* option, const char* text, unsigned max) {
  char* end = nullptr;
  errno = 0;
  unsigned long value = std::strtoul(text, &end, 10);
  if (errno || *end || !*text || value < 1 || value > max)
    usage_error(std::string("bad value for ") + option + ": '" + text + "'");
  return unsigned(value);
}

Options parse_options(int argc, char** argv) {
  Options opts;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    // Every option except help takes a value, so a last argument standing alone is an error
    // whether or not its name is known. Help is tested first for that reason.
    if (i + 1 >= argc) usage_error("unknown option or missing value: '" + arg + "'");
    const char* value = argv[++i];
    if (arg == "--flash") opts.flash = value;
    else if (arg == "--sram") opts.sram = value;
    else if (arg == "--firmware") opts.firmware = value;
    else if (arg == "--qemu") opts.qemu = value;
    else if (arg == "--firmware-time") opts.firmware_seconds = parse_count(arg.c_str(), value, 100'000);
    else if (arg == "--repeat") opts.repeat = parse_count(arg.c_str(), value, 100);
    else usage_error("unknown option '" + arg + "'");
  }
  return opts;
}

// Counts only the calling thread's processor time, so time spent waiting while other processes run
// does not slow the figures down.
double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// A qemu-arm run fills in only cpu, wall and output; its instruction, cycle and simulated counts
// stay 0.
struct Measurement {
  double cpu = 0, wall = 0;  // host seconds
  uint64_t instructions = 0, cycles = 0;
  double simulated = 0;  // seconds
  std::string output;    // what the program printed through semihosting
};

// Output callback: ctx must point to a string that lives as long as the simulator can still print.
void collect(void* ctx, int, std::string_view text) {
  static_cast<std::string*>(ctx)->append(text);
}

// The engine a new core uses (through the variable the core reads).
void use_engine(sam7sim::Engine engine) { setenv("SAM7SIM_ENGINE", sam7sim::engine_name(engine), 1); }

// One run of `path` on the simulated board; nullopt with a message on error.
std::optional<Measurement> run_sam7sim(const std::string& path, bool semihosting, uint64_t limit_ps,
                                       std::string& error, bool stack_watch = false) {
  // Declared before the simulator, which is given a pointer to m.output, so that the string is
  // destroyed after it.
  Measurement m;
  sam7sim::Simulator sim;
  try {
    sim.load(path);
  } catch (const std::exception& e) {
    error = e.what();
    return std::nullopt;
  }
  sim.set_semihosting(semihosting);
  sim.set_output(collect, &m.output);
  sim.set_stack_watch(stack_watch);
  // The clocks start after loading, so reading the ELF file is not part of the figures. The work
  // an engine does during the run, such as translating, is.
  const double cpu_start = thread_cpu_seconds();
  const auto wall_start = std::chrono::steady_clock::now();
  sam7sim::RunOutcome outcome = sim.run_for(limit_ps);
  m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  m.cpu = thread_cpu_seconds() - cpu_start;
  using Kind = sam7sim::RunOutcome::Kind;
  // A semihosted program must end by itself with status 0. The demonstration never ends, so there
  // reaching the time limit is the success, and any other stop is an error.
  bool expected = semihosting ? outcome.kind == Kind::kExit && outcome.exit_status == 0
                              : outcome.kind == Kind::kTimeLimit;
  if (!expected) {
    error = "the run ended unexpectedly";
    if (!outcome.message.empty()) error += ": " + outcome.message;
    if (sim.fault()) error += "\n" + sim.fault()->text(&sim.image());
    return std::nullopt;
  }
  m.instructions = sim.instructions();
  m.cycles = sim.cycles();
  // The simulator counts picoseconds.
  m.simulated = double(sim.now_ps()) * 1e-12;
  return m;
}

// A loop of register-only ALU instructions from flash (one wait state),
// closed by a counted branch: 8 instructions a turn, 7 of them ALU.
std::optional<Measurement> run_alu_loop(uint64_t instructions) {
  using namespace sam7sim;
  static constexpr uint32_t kLoop[] = {
      0xe2800001,  // loop: add r0, r0, #1
      0xe0211180,  //       eor r1, r1, r0, lsl #3
      0xe0833001,  //       add r3, r3, r1
      0xe1a04e63,  //       mov r4, r3, ror #28
      0xe0045000,  //       and r5, r4, r0
      0xe1855001,  //       orr r5, r5, r1
      0xe2522001,  //       subs r2, r2, #1
      0x1afffff7,  //       bne loop
      0xeafffffe,  //       b .
  };
  Bus bus;
  bus.poke_bytes(kFlashBase, kLoop, sizeof kLoop);
  bus.set_flash_wait_states(1);
  Cpu cpu(bus);
  cpu.set_self_branch_hook([](void*, Cpu&, uint32_t) { return true; }, nullptr);
  // r2 counts the turns: 200,000,000 instructions give 25,000,000 turns of 8. The request must be
  // at least 8, since a count of 0 would wrap at the first subs and loop 2^32 times.
  cpu.set_reg(2, static_cast<uint32_t>(instructions / 8));
  // System mode in ARM state, with IRQ and FIQ unmasked.
  cpu.set_cpsr(0x1F);
  cpu.set_pc(kFlashBase);
  Measurement m;
  const double cpu_start = thread_cpu_seconds();
  const auto wall_start = std::chrono::steady_clock::now();
  // The largest possible limit leaves the final branch to itself as the expected end; any other
  // stop reason makes the measurement fail.
  if (cpu.run(~uint64_t{0}) != StopReason::kSelfBranch) return std::nullopt;
  m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  m.cpu = thread_cpu_seconds() - cpu_start;
  m.instructions = cpu.instructions();
  m.cycles = cpu.cycles();
  // There is no board here to keep time, so simulated seconds are derived from the cycles at the
  // board's clock.
  m.simulated = double(m.cycles) / kBoardMckHz;
  return m;
}

// One run under qemu-arm: wall-clock and processor time of the process.
std::optional<Measurement> run_qemu(const std::string& qemu, const std::string& path,
                                    std::string& error) {
  // mkstemp replaces the X characters in place, so this must be a writable array; afterwards it
  // holds the name used to read and remove the file.
  char log[] = "/tmp/sim_bench_qemu_XXXXXX";
  int fd = mkstemp(log);
  if (fd < 0) {
    error = std::string("cannot create a temporary file: ") + std::strerror(errno);
    return std::nullopt;
  }
  const auto wall_start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    // Both output streams go to the log, so that a failure can be reported with whatever the child
    // said, including the message below when exec fails.
    dup2(fd, 1);
    dup2(fd, 2);
    // The pending alarm survives exec. When it expires, SIGALRM ends qemu-arm, which the parent
    // then sees as a process that did not exit normally.
    alarm(kQemuLimitSeconds);
    execlp(qemu.c_str(), qemu.c_str(), "-cpu", "ti925t", path.c_str(), static_cast<char*>(nullptr));
    std::fprintf(stderr, "cannot run %s: %s\n", qemu.c_str(), std::strerror(errno));
    // _exit skips the stdio cleanup; exit would flush the copy of the parent's buffered table text
    // that fork left in the child.
    _exit(127);
  }
  close(fd);
  int status = 0;
  rusage usage{};
  // wait4 returns the resource usage of this one child. An interrupted wait is repeated, and after
  // a failed fork the loop is skipped, leaving the error to the check below.
  while (pid > 0 && wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  Measurement m;
  m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  // User and system time together, for the whole process, so qemu-arm's start-up and loading are
  // included, unlike in the simulator's own figures.
  m.cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
          double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  // The log is read before the status is checked, because its text becomes the error message, and
  // it is removed on success and failure alike.
  std::ifstream in(log);
  m.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::remove(log);
  if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = "qemu-arm failed: " + m.output;
    return std::nullopt;
  }
  return m;
}

// The fastest of `repeat` runs.
template <class Run>
std::optional<Measurement> fastest(unsigned repeat, Run run) {
  // One failed run discards the whole measurement instead of being skipped. With repeat 0 the
  // result would be empty too; parse_count keeps it at 1 or more.
  std::optional<Measurement> best;
  for (unsigned i = 0; i < repeat; ++i) {
    std::optional<Measurement> m = run();
    if (!m) return std::nullopt;
    // Chosen by processor time, not wall-clock; the wall time shown belongs to that same run and
    // need not be the shortest.
    if (!best || m->cpu < best->cpu) best = m;
  }
  return best;
}

void print_row(const char* name, const Measurement& m, const std::optional<Measurement>& qemu) {
  double mips = double(m.instructions) / m.cpu * 1e-6;
  std::printf("%-40s %9.1f M %8.3f s %7.3f s (%6.3f) %7.1f %9.2fx", name, double(m.instructions) * 1e-6,
              m.simulated, m.cpu, m.wall, mips, m.simulated / m.cpu);
  if (qemu)
    std::printf("   %6.3f s (%6.3f) %8.2fx", qemu->cpu, qemu->wall, m.cpu / qemu->cpu);
  std::printf("\n");
}

// Every engine, the translations first; false if any failed or they
// disagree on the instructions, cycles or simulated time.
template <class Run>
bool all_engines(const char* name, unsigned repeat, Run run, const std::optional<Measurement>& qemu,
                 std::string& error) {
  // Index 0 is the reference for the comparisons and ratios below, so the translations must stay
  // first.
  constexpr sam7sim::Engine kOrder[] = {sam7sim::Engine::kTranslate, sam7sim::Engine::kBlocks,
                                        sam7sim::Engine::kInterpreter};
  std::optional<Measurement> m[3];
  for (unsigned e = 0; e < 3; ++e) {
    // Has to come before the runs, whose cores read the variable when they are created.
    use_engine(kOrder[e]);
    m[e] = fastest(repeat, run);
    if (!m[e]) break;
  }
  // Done even after a failure, so that whatever is measured next starts with the translations.
  // main relies on this for its first run beside the stack watch.
  use_engine(sam7sim::Engine::kTranslate);
  if (!m[0] || !m[1] || !m[2]) return false;
  // The engines must match exactly in instructions, cycles and output. Otherwise they did
  // different work and a ratio of their times would say nothing about speed.
  for (unsigned e = 1; e < 3; ++e) {
    if (m[e]->instructions != m[0]->instructions || m[e]->cycles != m[0]->cycles || m[e]->output != m[0]->output) {
      error = std::string("the engines disagree: ") + sam7sim::engine_name(kOrder[e]) + " " +
              std::to_string(m[e]->instructions) + " instructions, " + std::to_string(m[e]->cycles) +
              " cycles against " + std::to_string(m[0]->instructions) + ", " + std::to_string(m[0]->cycles);
      return false;
    }
  }
  for (unsigned e = 0; e < 3; ++e) {
    const std::string label = std::string(name) + ", " + sam7sim::engine_name(kOrder[e]);
    print_row(label.c_str(), *m[e], qemu);
  }
  // With equal work, a ratio of speeds is the inverse ratio of times: if blocks take 2.0 s and
  // translations 0.5 s, translate / blocks is 4.00x.
  std::printf("%-40s translate / blocks: %.2fx, blocks / interpreter: %.2fx, translate / interpreter: %.2fx the speed\n",
              "", m[1]->cpu / m[0]->cpu, m[2]->cpu / m[1]->cpu, m[2]->cpu / m[0]->cpu);
  return true;
}

// Takes the first processor's entry in /proc/cpuinfo and skips the colon and the space after it.
// Where the file or the entry does not exist, the fallback text is returned.
std::string host_name() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  }
  return "unknown processor";
}

bool readable(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

}  // namespace

int main(int argc, char** argv) {
  Options opts = parse_options(argc, argv);
  // Compared literally, so an executable called none can only be given with a path, such as
  // ./none.
  bool with_qemu = opts.qemu != "none";
  char date[32];
  std::time_t now = std::time(nullptr);
  std::strftime(date, sizeof date, "%Y-%m-%d", std::localtime(&now));
  std::printf("sam7sim speed on %s, %ld processors, %s; fastest of %u runs\n", host_name().c_str(),
              sysconf(_SC_NPROCESSORS_ONLN), date, opts.repeat);
  std::printf("%-40s %11s %10s %18s %7s %10s", "", "instr.", "simulated", "host CPU (wall)", "MIPS",
              "real time");
  if (with_qemu) std::printf("   %-17s %9s", "qemu-arm CPU (wall)", "/ qemu");
  std::printf("\n");

  int failures = 0;
  const std::pair<const char*, const std::string*> programs[] = {
      {"CPU-bound program, flash", &opts.flash}, {"CPU-bound program, SRAM", &opts.sram}};
  for (const auto& [name, path] : programs) {
    std::string error;
    std::optional<Measurement> qemu;
    if (with_qemu) {
      // qemu-arm runs first because its output is the reference for the simulator's. If it fails,
      // this program is not measured on the simulator either.
      qemu = fastest(opts.repeat, [&] { return run_qemu(opts.qemu, *path, error); });
      if (!qemu) {
        std::printf("%-40s failed: %s (%s)\n", name, error.c_str(), path->c_str());
        ++failures;
        continue;
      }
    }
    std::string output;
    auto run = [&]() -> std::optional<Measurement> {
      // The limit of 1000 simulated seconds stops a program that never exits; reaching it counts
      // as a failure, since semihosting is on.
      auto m = run_sam7sim(*path, true, sam7sim::seconds(1000), error);
      // A substring search, because the captured qemu-arm text also contains its error stream and
      // may hold more than the program's own output. Without qemu-arm there is nothing to compare
      // with.
      if (m && qemu && qemu->output.find(m->output) == std::string::npos) {
        error = "qemu-arm printed '" + qemu->output + "', sam7sim '" + m->output + "'";
        return std::nullopt;
      }
      return m;
    };
    if (!all_engines(name, opts.repeat, run, qemu, error)) {
      std::printf("%-40s failed: %s (%s)\n", name, error.c_str(), path->c_str());
      ++failures;
    }
  }

  char name[64];
  std::snprintf(name, sizeof name, "LED demonstration, %u s", opts.firmware_seconds);
  // A firmware that was not built is reported but does not count as a failure, unlike a CPU-bound
  // program that cannot be loaded.
  if (!readable(opts.firmware)) {
    std::printf("%-40s not built (%s)\n", name, opts.firmware.c_str());
  } else {
    std::string error;
    // Semihosting is off, so the run is expected to last for the full simulated time.
    auto run = [&] { return run_sam7sim(opts.firmware, false, sam7sim::seconds(opts.firmware_seconds), error); };
    if (!all_engines(name, opts.repeat, run, std::nullopt, error)) {
      std::printf("%-40s failed: %s\n", name, error.c_str());
      ++failures;
    } else {
      // The same with the stack watch on (the default engine): its cost as
      // the ratio of speeds, measured in this run, against the default
      // engine and against the interpreter without it.
      auto plain = fastest(opts.repeat, run);
      // The variable is process-wide, so the order matters: each switch applies to the
      // measurements after it, and the translations have to be back before the run with the stack
      // watch.
      use_engine(sam7sim::Engine::kInterpreter);
      auto plain_interpreter = fastest(opts.repeat, run);
      use_engine(sam7sim::Engine::kTranslate);
      auto watched = fastest(opts.repeat, [&] {
        return run_sam7sim(opts.firmware, false, sam7sim::seconds(opts.firmware_seconds), error, true);
      });
      if (plain && plain_interpreter && watched) {
        print_row("  with the stack watch", *watched, std::nullopt);
        // Times are inverted to give a speed in percent: 0.5 s without the watch and 0.8 s with it
        // print 62.5%.
        std::printf("%-34s %65s %5.1f%%\n", "", "speed with the stack watch / translate without:",
                    100.0 * plain->cpu / watched->cpu);
        // Above 100% means that the translations with the watch still outrun the interpreter
        // without it.
        std::printf("%-34s %65s %5.1f%%\n", "", "speed with the stack watch / interpreter without:",
                    100.0 * plain_interpreter->cpu / watched->cpu);
      } else {
        std::printf("%-34s failed: %s\n", "  with the stack watch", error.c_str());
        ++failures;
      }
    }
  }

  // Set beforehand because run_alu_loop has no way to report a reason; all_engines overwrites it
  // if the engines disagree.
  std::string error = "the loop did not end at its branch to itself";
  if (!all_engines("Register-only ALU loop", opts.repeat, [] { return run_alu_loop(200'000'000); },
                    std::nullopt, error)) {
    std::printf("%-40s failed: %s\n", "Register-only ALU loop", error.c_str());
    ++failures;
  }
  std::printf("MIPS and real time per host CPU second; real time at MCK %.4f MHz; '/ qemu' is "
              "sam7sim's CPU time over qemu-arm's\n",
              kBoardMckHz * 1e-6);
  return failures ? 1 : 0;
}
