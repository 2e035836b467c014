// armdiff: runs generated ARMv4T programs under qemu-arm (the reference)
// and under sam7sim, and compares the register dumps they print.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "generator.h"

namespace {

// Runs the same random programs under two ARM emulators and compares the registers each one
// prints. main reads the options, checks the tools, and starts worker threads that draw program
// indexes from one atomic counter. For each index, check generates and builds the program, runs it
// on both sides through run, and compares what parse_dump reads from the outputs. Files are named
// after the seed, so parallel programs do not collide in the work directory. Workers write only
// their own slots of the outcome vector, and main reads it after joining them all.
const char kUsage[] =
    "usage: armdiff [options] [-- COMMAND...]\n"
    "Generates ARMv4T test programs, runs each under qemu-arm and under sam7sim,\n"
    "and compares the registers, flags and data checksum they print.\n"
    "\n"
    "  --programs N       programs to compare (default 400)\n"
    "  --length N         random instructions per program (default 250)\n"
    "  --seed S           seed of the first program; program i uses S + i (default 1)\n"
    "  --sim PATH         sam7sim to test\n"
    "  --qemu PATH        qemu-arm (default qemu-arm)\n"
    "  --as PATH          arm-none-eabi-as (default arm-none-eabi-as)\n"
    "  --ld PATH          arm-none-eabi-ld (default arm-none-eabi-ld)\n"
    "  --script PATH      linker script for the programs (required)\n"
    "  --work DIR         where programs and outputs go (default armdiff-work)\n"
    "  --jobs N           programs run at once (default: the host's cores)\n"
    "  --keep             keep the files of programs that match too\n"
    "  --engines          also run each program on each of sam7sim's engines\n"
    "                     (SAM7SIM_ENGINE=interpreter, blocks and translate) with --summary:\n"
    "                     the dumps, cycles and instructions must be the same\n"
    "  --emit S           print the program of seed S and exit\n"
    "  -- COMMAND...      run COMMAND... PROGRAM.elf instead of sam7sim\n"
    "\n"
    "TORVANEX_DIFF_PROGRAMS, TORVANEX_DIFF_LENGTH and TORVANEX_DIFF_SEED, when set,\n"
    "override --programs, --length and --seed (to lengthen a CTest run without\n"
    "reconfiguring). Exit status: 0 all match, 1 a mismatch or a failed run,\n"
    "2 bad usage or a missing tool.\n";

constexpr unsigned kRunLimitSeconds = 60;  // a safety net for a hung run, not a measurement
// Failures beyond this many are still counted and still set the exit status; only their long
// reports are left out.
constexpr unsigned kMaxReports = 3;

// An empty sim or script means the option was not given, which main checks; jobs 0 stands for the
// host's core count.
struct Options {
  unsigned programs = 400;
  unsigned length = 250;
  uint64_t seed = 1;
  std::string sim, qemu = "qemu-arm", as = "arm-none-eabi-as", ld = "arm-none-eabi-ld";
  std::string script, work = "armdiff-work";
  std::vector<std::string> command;  // replaces sam7sim when given
  unsigned jobs = 0;
  bool keep = false;
  bool engines = false;
  std::optional<uint64_t> emit;
};

// Base 0 takes decimal, 0x hexadecimal and leading-zero octal, so "010" is 8. The end check
// refuses trailing text, errno catches overflow, and a leading minus is refused because strtoull
// would wrap "-1" to the largest value. `value` may be changed even when this returns false.
bool parse_number(const char* text, uint64_t& value) {
  if (!text || !*text) return false;
  errno = 0;
  char* end = nullptr;
  value = std::strtoull(text, &end, 0);
  return errno == 0 && *end == '\0' && text[0] != '-';
}

// Being noreturn, it lets callers go on to use the value they have just checked without another
// branch.
[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr, "armdiff: %s (try --help)\n", message.c_str());
  std::exit(2);
}

// The result points into `opts`, so the caller can assign through it; nullptr means the name is
// not a text option, and parsing moves on to the next test.
std::string* text_option(Options& opts, const std::string& name) {
  const std::pair<const char*, std::string*> table[] = {
      {"--sim", &opts.sim}, {"--qemu", &opts.qemu},     {"--as", &opts.as},
      {"--ld", &opts.ld},   {"--script", &opts.script}, {"--work", &opts.work},
  };
  for (const auto& [option, value] : table)
    if (name == option) return value;
  return nullptr;
}

// The command line is read first and the environment second, which is what lets the variables
// override the options.
Options parse_options(int argc, char** argv) {
  Options opts;
  // `i` is taken by reference and moved onto the value, so the main loop's ++i then steps to the
  // next option. The limit passed in keeps the later casts to unsigned from losing bits.
  auto number = [&](int& i, uint64_t max) -> uint64_t {
    if (i + 1 >= argc) usage_error(std::string(argv[i]) + " needs a value");
    uint64_t value;
    if (!parse_number(argv[i + 1], value) || value > max)
      usage_error(std::string("bad value for ") + argv[i] + ": '" + argv[i + 1] + "'");
    return (void)++i, value;
  };
  auto text = [&](int& i) -> std::string {
    if (i + 1 >= argc) usage_error(std::string(argv[i]) + " needs a value");
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (arg == "--programs") {
      opts.programs = unsigned(number(i, 10'000'000));
    } else if (arg == "--length") {
      opts.length = unsigned(number(i, 100'000));
    } else if (arg == "--seed") {
      opts.seed = number(i, UINT64_MAX);
    } else if (arg == "--jobs") {
      opts.jobs = unsigned(number(i, 256));
    } else if (arg == "--emit") {
      opts.emit = number(i, UINT64_MAX);
    } else if (std::string* value = text_option(opts, arg)) {
      *value = text(i);
    } else if (arg == "--keep") {
      opts.keep = true;
    } else if (arg == "--engines") {
      opts.engines = true;
    } else if (arg == "--") {
      // Everything after "--" belongs to the command, even words that look like options, so
      // armdiff's own options must come before it.
      opts.command.assign(argv + i + 1, argv + argc);
      if (opts.command.empty()) usage_error("-- needs a command");
      break;
    } else {
      usage_error("unknown option '" + arg + "'");
    }
  }
  struct Override {
    const char* name;
    uint64_t max;
    void (*apply)(Options&, uint64_t);
  };
  // The limits repeat those of the matching options, so a value is accepted or refused alike by
  // either route.
  const Override overrides[] = {
      {"TORVANEX_DIFF_PROGRAMS", 10'000'000, [](Options& o, uint64_t v) { o.programs = unsigned(v); }},
      {"TORVANEX_DIFF_LENGTH", 100'000, [](Options& o, uint64_t v) { o.length = unsigned(v); }},
      {"TORVANEX_DIFF_SEED", UINT64_MAX, [](Options& o, uint64_t v) { o.seed = v; }},
  };
  for (const Override& o : overrides) {
    const char* text_value = std::getenv(o.name);
    // A variable set to an empty string counts as unset and leaves the option's value alone.
    if (!text_value || !*text_value) continue;
    uint64_t value;
    if (!parse_number(text_value, value) || value > o.max)
      usage_error(std::string("bad value in ") + o.name + ": '" + text_value + "'");
    o.apply(opts, value);
  }
  return opts;
}

// ------------------------------------------------------------ running tools

struct RunResult {
  // A run ended by signal 14, for example, is reported as 142.
  int status = 0;  // exit status, or 128 + signal
  std::string output;  // stdout and stderr together
};

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs argv with stdout and stderr into `log`.
RunResult run(const std::vector<std::string>& argv, const std::string& log) {
  // The pointers refer to the strings in `argv`, which outlive the exec call. The array is built
  // before fork because the child of a threaded process should not allocate memory; execvp needs
  // the closing null.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  RunResult result;
  pid_t pid = fork();
  // The child leaves only through exec or _exit, so it never flushes stdio buffers copied from the
  // parent or runs its exit handlers.
  if (pid == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) _exit(126);
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
    // A pending alarm survives exec, so it limits the tool itself. SIGALRM then ends the process,
    // and the parent recognises that signal below.
    alarm(kRunLimitSeconds);
    execvp(args[0], args.data());
    // No stdio in the child: another thread may have held its lock at fork.
    const char* parts[] = {"cannot run ", args[0], ": ", std::strerror(errno), "\n"};
    for (const char* part : parts) (void)!write(2, part, std::strlen(part));
    _exit(127);
  }
  // Reported like a tool that could not start, so callers need no separate case for it.
  if (pid < 0) {
    result.status = 127;
    result.output = std::string("fork failed: ") + std::strerror(errno);
    return result;
  }
  int status = 0;
  // A signal may interrupt the wait. Without the retry, `status` would still be 0 and the run
  // would look like a success.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.output = read_file(log);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
    result.output += "\n(stopped after " + std::to_string(kRunLimitSeconds) + " s)\n";
  return result;
}

// Follows execvp's rule: a name containing a slash is used as a path, any other is searched for in
// PATH.
bool executable(const std::string& path) {
  if (path.find('/') == std::string::npos) {  // look it up in PATH
    const char* env = std::getenv("PATH");
    std::stringstream dirs(env ? env : "");
    for (std::string dir; std::getline(dirs, dir, ':');)
      if (!dir.empty() && access((dir + "/" + path).c_str(), X_OK) == 0) return true;
    return false;
  }
  return access(path.c_str(), X_OK) == 0;
}

// ------------------------------------------------------------ register dumps

using Dump = std::vector<std::pair<std::string, uint32_t>>;

// Finds the "DUMP name=hex ..." line of a run's output.
std::optional<Dump> parse_dump(const std::string& output) {
  // The search runs backwards, so the last dump counts, and a "DUMP " in the middle of a line is
  // passed over. Stopping at position 0 keeps at - 1 from wrapping.
  size_t at = output.rfind("DUMP ");
  while (at != std::string::npos && at != 0 && output[at - 1] != '\n') at = output.rfind("DUMP ", at - 1);
  if (at == std::string::npos) return std::nullopt;
  // The 5 skips "DUMP ". With no newline after it, the length becomes very large and substr stops
  // at the end of the output.
  std::istringstream line(output.substr(at + 5, output.find('\n', at) - at - 5));
  Dump dump;
  for (std::string field; line >> field;) {
    size_t eq = field.find('=');
    // Each value must have exactly eight characters after the "=", so a dump cut short is refused
    // instead of read as a smaller number. "r0=0000001f" has 11 characters with "=" at 2, and 11 -
    // 2 - 1 = 8.
    if (eq == std::string::npos || field.size() - eq - 1 != 8) return std::nullopt;
    char* end = nullptr;
    uint32_t value = uint32_t(std::strtoul(field.c_str() + eq + 1, &end, 16));
    if (*end) return std::nullopt;
    dump.emplace_back(field.substr(0, eq), value);
  }
  // The fixed count also lets check step through two dumps with a single index.
  if (dump.size() != 17) return std::nullopt;  // r0-r14, cpsr, sum
  return dump;
}

std::string hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

// -------------------------------------------------------------- one program

struct Outcome {
  // Stays false until check reaches its end, so each early return counts as a failure.
  bool match = false;
  unsigned instructions = 0, setups = 0;
  std::string report;  // why it failed
};

// Gives up to `limit` characters, which may span several lines, and marks a cut with "...".
std::string first_line(const std::string& output, size_t limit = 2000) {
  std::string text = output.substr(0, limit);
  if (output.size() > limit) text += "\n...";
  return text;
}

// The stages run in order: build, reference, simulator, comparison, engines. The first to fail
// fills in the report and returns, which leaves that program's files in place. Workers call this
// at the same time, so it changes nothing in `opts`.
Outcome check(const Options& opts, uint64_t seed, const std::string& sim_name) {
  Outcome outcome;
  armdiff::Program program = armdiff::generate_program(seed, opts.length);
  outcome.instructions = program.instructions;
  outcome.setups = program.setups;
  std::string stem = opts.work + "/p" + std::to_string(seed);
  {
    // The inner block closes the stream, so the whole source is on disk before the assembler opens
    // it.
    std::ofstream out(stem + ".s");
    out << program.source;
  }
  // Cuts the source at the run-time marker, since the code after it is the same in every program
  // and would only lengthen the report.
  auto listing = [&] {
    return "program (" + stem + ".s, test part):\n" +
           program.source.substr(0, program.source.find(armdiff::kRuntimeMarker));
  };
  std::string seed_text = "seed " + std::to_string(seed);
  RunResult as = run({opts.as, "-mcpu=arm7tdmi", "--fatal-warnings", "-o", stem + ".o", stem + ".s"},
                     stem + ".build");
  // When assembly fails, linking is skipped and `ld` takes over the assembler's result, so the
  // single test below covers both steps.
  RunResult ld = as.status ? as
                           : run({opts.ld, "-T", opts.script, "-o", stem + ".elf", stem + ".o"},
                                 stem + ".build");
  if (ld.status) {
    outcome.report = seed_text + ": the generated program does not build (a generator fault):\n" +
                     first_line(ld.output) + "\n" + listing();
    return outcome;
  }
  // The reference runs first, so a program that fails here is blamed on the generator or tools and
  // the simulator is not run for it.
  RunResult ref = run({opts.qemu, "-cpu", "ti925t", stem + ".elf"}, stem + ".qemu");
  auto ref_dump = parse_dump(ref.output);
  if (ref.status || !ref_dump) {
    outcome.report = seed_text + ": qemu-arm printed no register dump (exit status " +
                     std::to_string(ref.status) + "; a generator or tool fault):\n" +
                     first_line(ref.output) + "\n" + listing();
    return outcome;
  }
  std::vector<std::string> sim_argv = opts.command;
  if (sim_argv.empty()) sim_argv = {opts.sim, "--semihosting", "--max-instructions", "2000000"};
  sim_argv.push_back(stem + ".elf");
  RunResult sim = run(sim_argv, stem + ".sim");
  auto sim_dump = parse_dump(sim.output);
  // A dump alone is not enough: a nonzero exit status fails the program too.
  if (sim.status || !sim_dump) {
    outcome.report = seed_text + ": " + sim_name + " printed no register dump (exit status " +
                     std::to_string(sim.status) + "):\n" + first_line(sim.output) + "\n" + listing();
    return outcome;
  }
  for (size_t i = 0; i < ref_dump->size(); ++i) {
    const auto& [name, expected] = (*ref_dump)[i];
    const auto& [sim_field, actual] = (*sim_dump)[i];
    // Names are compared as well as values, so a dump with its fields in another order is reported
    // as a difference.
    if (name != sim_field || expected != actual) {
      outcome.report = seed_text + ": first difference: " + name + ": qemu-arm " + hex(expected) +
                       ", " + sim_name + " " + (name == sim_field ? hex(actual) : sim_field + "?") +
                       "\n  qemu-arm: " + ref.output.substr(ref.output.find("DUMP")) + "  " +
                       sim_name + ": " + sim.output.substr(sim.output.find("DUMP")) + listing();
      return outcome;
    }
  }
  if (opts.engines) {
    // The summary without the host's time and speed.
    auto summary = [&](const char* engine) {
      // `env` sets the variable for this one child. Setting it in armdiff itself would also reach
      // the runs other workers start.
      RunResult r = run({"env", std::string("SAM7SIM_ENGINE=") + engine, opts.sim, "--semihosting", "--summary",
                         "--max-instructions", "2000000", stem + ".elf"},
                        stem + "." + engine);
      std::string kept;
      std::istringstream lines(r.output);
      // Host time and speed change from run to run and would make equal engines differ. The labels
      // match those run_summary writes, so renaming them there means changing this filter too.
      for (std::string line; std::getline(lines, line);)
        if (line.find("host time") == std::string::npos && line.find("speed  ") == std::string::npos)
          kept += line + "\n";
      // The exit status leads the text, so engines that print the same but exit differently still
      // compare as different.
      return std::to_string(r.status) + "\n" + kept;
    };
    const std::string interpreter = summary("interpreter");
    for (const char* engine : {"blocks", "translate"}) {
      const std::string other = summary(engine);
      if (interpreter != other) {
        outcome.report = seed_text + ": the engines differ:\n  interpreter: " + interpreter + "  " + engine + ": " +
                         other + listing();
        return outcome;
      }
    }
  }
  outcome.match = true;
  // Only matching programs get this far. Removing a file that was never made, such as an engine
  // log without --engines, is not an error.
  if (!opts.keep)
    for (const char* ext : {".s", ".o", ".elf", ".build", ".qemu", ".sim", ".interpreter", ".blocks", ".translate"})
      std::filesystem::remove(stem + ext);
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts = parse_options(argc, argv);
  // Handled before the other checks, so printing a program needs neither a linker script nor any
  // tools. The length still matters, as it shapes the program along with the seed.
  if (opts.emit) {
    std::fputs(armdiff::generate_program(*opts.emit, opts.length).source.c_str(), stdout);
    return 0;
  }
  if (opts.script.empty()) usage_error("--script is required");
  if (opts.command.empty() && opts.sim.empty()) usage_error("give --sim PATH or -- COMMAND");
  std::string sim_name =
      opts.command.empty() ? "sam7sim" : std::filesystem::path(opts.command[0]).filename().string();
  for (const std::string* tool : {&opts.qemu, &opts.as, &opts.ld}) {
    if (!executable(*tool)) {
      std::fprintf(stderr, "armdiff: %s is missing: install it (tools/install-deps)\n",
                   tool->c_str());
      return 2;
    }
  }
  // An unbuilt simulator ends with status 1, while the tools checked above end with 2.
  if (opts.command.empty() && !executable(opts.sim)) {
    std::fprintf(stderr,
                 "armdiff: sam7sim is missing (%s): build the sam7sim target first; "
                 "nothing was compared\n",
                 opts.sim.c_str());
    return 1;
  }
  std::error_code error;
  // A directory that already exists is not an error, so repeated runs can share one.
  std::filesystem::create_directories(opts.work, error);
  if (error) {
    std::fprintf(stderr, "armdiff: cannot create %s: %s\n", opts.work.c_str(),
                 error.message().c_str());
    return 2;
  }

  // Sized before any thread starts, so the elements never move while workers fill them in.
  std::vector<Outcome> outcomes(opts.programs);
  std::atomic<unsigned> next{0};
  // hardware_concurrency may return 0 when the count is unknown; max keeps at least one worker.
  unsigned jobs = opts.jobs ? opts.jobs : std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> workers;
  // No more threads start than there are programs. With --programs 0 none start, and the run ends
  // with status 0.
  for (unsigned j = 0; j < std::min(jobs, opts.programs); ++j) {
    workers.emplace_back([&] {
      // The atomic increment hands each index to one worker, and a worker stops at the first index
      // past the end. With seed 1, index 4 runs the program of seed 5.
      for (unsigned i; (i = next++) < opts.programs;) outcomes[i] = check(opts, opts.seed + i, sim_name);
    });
  }
  for (std::thread& worker : workers) worker.join();

  unsigned failures = 0;
  uint64_t instructions = 0, setups = 0;
  // Going through the slots by index makes the reports follow seed order, whichever worker
  // finished first.
  for (unsigned i = 0; i < opts.programs; ++i) {
    const Outcome& o = outcomes[i];
    instructions += o.instructions;
    setups += o.setups;
    if (o.match) continue;
    if (++failures <= kMaxReports) {
      std::printf("armdiff: FAILED %s\n", o.report.c_str());
      std::printf("armdiff: to run this program alone: --seed %llu --programs 1 --keep\n\n",
                  (unsigned long long)(opts.seed + i));
    }
  }
  unsigned compared = opts.programs - failures;
  // Counts matching programs only, whereas `instructions` above covers every program generated,
  // failed ones included.
  uint64_t compared_instructions = 0;
  for (const Outcome& o : outcomes)
    if (o.match) compared_instructions += o.instructions;
  std::printf(
      "armdiff: %u programs from seed %llu (%llu random instructions, %llu set-up loads) "
      "under qemu-arm and %s\n",
      opts.programs, (unsigned long long)opts.seed, (unsigned long long)instructions,
      (unsigned long long)setups, sim_name.c_str());
  std::printf("armdiff: %llu instructions compared in %u matching programs; %u failed\n",
              (unsigned long long)compared_instructions, compared, failures);
  return failures ? 1 : 0;
}
