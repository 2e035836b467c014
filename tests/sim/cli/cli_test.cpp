// The sam7sim command, run as a user runs it: arguments, exit statuses,
// messages, the fault report and the VCD file.
#include "test_programs.h"

#include <sam7sim/cli/gdb_server.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace sam7sim {
namespace {

using test::program;
using test::slurp;

// What one run of the command left behind. The starting status of -1 is no value a process can
// exit with, so it cannot match an expected status in the tests below.
struct Result {
  int status = -1;
  std::string out, err;
};

// CTest runs each test in a process of its own, in parallel: every file a test
// writes carries the process id so that no two tests share one.
std::string temp_path(const std::string& name) {
  return ::testing::TempDir() + "sam7sim_cli_" + std::to_string(getpid()) + "_" + name;
}

// Runs the command with `input` on its stdin.
Result sam7sim(const std::vector<std::string>& args, const std::string& input = "") {
  // The command line goes through the shell, so the arguments are wrapped in single quotes: "5 s"
  // stays one argument, `loops>=10` does not become a redirection, and a backslash arrives
  // unchanged. An argument must therefore not contain a single quote itself.
  std::string cmd = SAM7SIM_EXE;
  for (const std::string& a : args) cmd += " '" + a + "'";
  // These names are the same for repeated calls in one test. A later run overwrites the files,
  // which is why the output is returned as text rather than as paths.
  const std::string out = temp_path("stdout"), err = temp_path("stderr"), in = temp_path("stdin");
  // The unnamed stream is destroyed at the end of this statement, so the input is flushed and
  // closed before the command opens it. With the default empty input the command meets end of file
  // at once.
  std::ofstream(in) << input;
  cmd += " >" + out + " 2>" + err + " <" + in;
  const int rc = std::system(cmd.c_str());
  // std::system returns a wait status, not the exit code; the code has to be taken out with the
  // macros, and it has a meaning only after a normal exit.
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(out), slurp(err)};
}

// An empty `part` is found at position 0 of whatever text is given, so a table row with "" as its
// message puts no condition on stderr.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(Sam7simCommand, RefusesBadArgumentsAndRunsNothing) {
  const std::string elf = program("toggle");
  const std::string text_file = temp_path("not_an_elf.txt");
  std::ofstream(text_file) << "hello\n";
  const std::string vcd = temp_path("refused.vcd");
  const std::string timeline = temp_path("refused.json");
  // Process ids come round again, so files of an earlier run could still be here. With both
  // removed first, finding one after the loop means that a run in this test made it.
  std::remove(vcd.c_str());
  std::remove(timeline.c_str());
  const std::string huge = temp_path("huge.elf");
  {
    // An ELF32 header for ARM, then zeros: only its size is wrong.
    char header[52] = {'\x7F', 'E', 'L', 'F', 1, 1, 1};
    // The initialiser sets the magic, 32-bit class, little-endian order and version, and leaves
    // the rest zero. The fields set here are little-endian, so writing the low byte is enough: the
    // bytes above it are already 0.
    header[16] = 2;   // ET_EXEC
    header[18] = 40;  // EM_ARM
    header[20] = 1;   // e_version
    // The temporary stream closes the file at the end of the statement, so the 52 bytes are
    // written before the file is resized.
    std::ofstream(huge, std::ios::binary).write(header, sizeof header);
  }
  // The new size is 16 MiB plus one byte, 16777217. The header stays in place, so the refusal has
  // to come from the size and not from the magic or the machine type.
  std::filesystem::resize_file(huge, (16u << 20) + 1);  // sparse: no disk used
  // Some rows name the image itself as an output file. They work on a copy, so that a command
  // which failed to refuse would destroy the copy and not the program that other tests load.
  const std::string own_copy = temp_path("own.elf");
  std::filesystem::copy_file(elf, own_copy, std::filesystem::copy_options::overwrite_existing);
  const struct {
    // Several rows join a writable --vcd or --timeline file with something that is refused, in
    // some of them a later option. Together with the checks after the loop they show that a file
    // accepted first is not left behind when the run is refused.
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "no ELF file given"},
      {{"--bogus", elf}, "unknown option '--bogus'"},
      {{elf, "--time"}, "--time needs a value"},
      {{"--time", "5", elf}, "not a duration"},
      {{"--time", "5 s", elf}, "not a duration"},
      {{"--time", "0ms", elf}, "out of range"},
      {{"--time", "2000000s", elf}, "out of range"},
      {{"--max-instructions", "0", elf}, "not a count"},
      {{"--max-instructions", "-5", elf}, "not a count"},
      {{"--max-instructions", "99999999999999999999", elf}, "not a count"},
      {{"--trace=many", elf}, "--trace"},
      {{"--semihosting=yes", elf}, "takes no value"},
      {{elf, elf}, "more than one ELF file"},
      {{"--vcd", vcd, "--time", "-1s", elf}, "not a duration"},
      {{"--vcd", "/nonexistent-dir/out.vcd", elf}, "cannot create"},
      {{"/nonexistent.elf"}, "cannot open"},
      {{text_file}, "wrong magic"},
      {{SAM7SIM_EXE}, "not a 32-bit ELF"},  // the host's own 64-bit executable
      {{"--print-symbol", "no_such_variable", elf}, "no symbol 'no_such_variable'"},
      {{"--print-symbol", "loop", program("debug")}, "'loop' has no size"},
      {{"--print-symbol=", elf}, "--print-symbol needs a symbol name"},
      {{"--gdb", "65536", elf}, "not a TCP port"},
      {{"--gdb=port", elf}, "not a TCP port"},
      {{"--gdb", "-1", elf}, "not a TCP port"},
      {{"--no-stack-watch=1", elf}, "takes no value"},
      {{"--uart=serial", elf}, "not a UART endpoint"},
      {{"--uart", "tcp:99999", elf}, "not a TCP port"},
      {{"--uart=file:", elf}, "needs a path"},
      {{"--uart", "file:/nonexistent-dir/uart.txt", "--vcd", vcd, elf}, "cannot open"},
      {{"--gdb", "3333", "--leds", elf}, "--gdb cannot be combined with --leds"},
      {{"--timeline", timeline, "--profile", "/nonexistent-dir/p.out", elf}, "--profile: /nonexistent-dir/p.out: cannot create"},
      {{"--coverage", "/nonexistent-dir/c.info", "--timeline", timeline, elf}, "--coverage: /nonexistent-dir/c.info: cannot create"},
      {{"--timeline", timeline, "--summary-json", "/nonexistent-dir/s.json", elf}, "--summary-json: /nonexistent-dir/s.json: cannot create"},
      {{"--timeline", timeline, "--vcd", "/nonexistent-dir/out.vcd", elf}, "cannot create"},
      {{"--timeline", timeline, "--timeline-from", "2s", "--timeline-to", "1s", elf}, "--timeline-to must be later than --timeline-from"},
      {{"--timeline", timeline, "--timeline-from", "1s", "--timeline-to", "1s", elf}, "later than"},
      {{"--timeline-to", "1s", elf}, "--timeline-to needs --timeline FILE"},
      {{"--timeline", timeline, "--timeline-from", "5 ms", elf}, "--timeline-from: '5 ms' is not a duration"},
      {{"--timeline", timeline, "--timeline-start", "no_such_function", elf}, "no code symbol 'no_such_function'"},
      {{"--timeline", timeline, "--timeline-start", "main", "--timeline-from", "1ms", elf}, "give one"},
      {{"--timeline=", elf}, "--timeline needs a file name"},
      {{"--profile-top", "0", elf}, "--profile-top: '0' is not a count"},
      {{"--vcd-masked", elf}, "--vcd-masked needs --vcd FILE"},
      {{"--coverage-branches", elf}, "--coverage-branches needs --coverage FILE"},
      {{::testing::TempDir()}, "not a regular file"},
      {{"/dev/zero"}, "not a regular file"},
      {{huge}, "larger than any image"},
      {{"--vcd", own_copy, own_copy}, "is the ELF image itself"},
      {{"--timeline", own_copy, own_copy}, "--timeline: '" + own_copy + "' is the ELF image itself"},
      {{"--coverage", own_copy, own_copy}, "--coverage: '" + own_copy + "' is the ELF image itself"},
      {{"--uart", "file:" + own_copy, own_copy}, "--uart: '" + own_copy + "' is the ELF image itself"},
      {{"--", elf, "--time"}, "more than one ELF file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const Result r = sam7sim(c.args);
    // The rows share one outcome: status 2, the reason on stderr and nothing on stdout, so a
    // script reading stdout does not take a refusal for results.
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Checked once after the loop, this covers the rows that name the file. Opening for reading does
  // not create it, so the check leaves no trace of its own.
  EXPECT_FALSE(std::ifstream(vcd).good()) << "a refused run wrote its VCD file";
  EXPECT_FALSE(std::ifstream(timeline).good()) << "a refused run left its timeline file";
  // Compares the copy with the untouched program after the --vcd, --timeline, --coverage and
  // --uart rows have each named it as their output.
  EXPECT_EQ(slurp(own_copy), slurp(elf)) << "--vcd wrote over the image";
  std::remove(huge.c_str());
  std::remove(own_copy.c_str());

  // An engine the core does not have, named in the environment.
  const char* engine = std::getenv("SAM7SIM_ENGINE");
  // The text is copied before setenv, because changing the variable may invalidate the pointer
  // that getenv returned.
  const std::string saved = engine != nullptr ? engine : "";
  // The command inherits this process's environment through the shell, so setting the variable
  // here is enough to reach it.
  setenv("SAM7SIM_ENGINE", "fast", 1);
  const Result r = sam7sim({"--time", "1ms", elf});
  // Puts the environment back for tests that run later in this process. A variable that was not
  // set is removed again, since setting it to "" would leave it defined. The null check on
  // `engine` tells the two apart; `saved` is "" in both an unset and an empty case.
  if (engine != nullptr) {
    setenv("SAM7SIM_ENGINE", saved.c_str(), 1);
  } else {
    unsetenv("SAM7SIM_ENGINE");
  }
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "unknown engine 'fast'")) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(Sam7simCommand, HelpAndVersion) {
  // Neither option is given an ELF file, so both must be handled before a missing file is
  // reported, and their text belongs on stdout.
  const Result help = sam7sim({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(contains(help.out, "usage: sam7sim [options] FILE.elf"));
  EXPECT_TRUE(contains(help.out, "exit status"));
  const Result version = sam7sim({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(contains(version.out, "sam7sim "));
}

TEST(Sam7simCommand, ExitStatusFollowsTheFirmwareAndTheLimits) {
  // The statuses here are 0 for a normal end or a reached limit, 1 for the firmware's own error
  // exit, 3 for a fault and 4 for an unsupported semihosting call. fault_erased_flash appears
  // twice: status 3 by default, and 0 once --allow-unloaded-code is given.
  const struct {
    std::vector<std::string> args;
    int status;
    const char* out;  // exact stdout, or nullptr for "don't care"
    const char* err;  // part of stderr
  } cases[] = {
      {{"--semihosting", program("semihost")}, 0, "hello, world\n", "to stderr\n"},
      {{"--semihosting", program("thumb_exit")}, 0, "thumb\n", ""},
      {{"--semihosting", program("thumb_error")}, 1, "thumb\n", "RunTimeErrorUnknown"},
      {{"--semihosting", program("unsupported")}, 4, "", "SYS_SYSTEM"},
      {{program("semihost")}, 3, "", "SWI without a handler"},
      {{"--max-instructions", "1000", program("toggle")}, 0, "", ""},
      {{"--max-instructions", "1000", "--", program("toggle")}, 0, "", ""},
      {{"--max-instructions", "100000", program("fault_sleep")}, 3, "", "processor clock stopped"},
      {{"--max-instructions", "1000", program("fault_null_vector")}, 3, "", "jump to the reset vector"},
      {{"--time", "3s", program("fault_erased_flash")}, 3, "", "executing flash that was never loaded"},
      {{"--time", "3s", program("fault_unwritten_sram")}, 3, "", "executing SRAM that was never loaded or written"},
      {{"--time", "3s", "--allow-unloaded-code", program("fault_erased_flash")}, 0, "", ""},
      {{"--time=10ms", program("idle")}, 0, "", ""},
      {{"--trace=5", "--max-instructions", "20", program("toggle")}, 0, "", "trace: limit reached"},
      {{"--leds", "--time", "1ms", program("toggle")}, 0, "", "needs a terminal"},
      {{"--summary", "--time", "1ms", program("toggle")}, 0, "", "LED1 (PA0)"},
  };
  for (const auto& c : cases) {
    // Names the row by its first argument and its program. A row needs at least one argument,
    // because front() and back() are undefined on an empty vector.
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    const Result r = sam7sim(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.out != nullptr) {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_TRUE(contains(r.err, c.err)) << r.err;
  }
}

// The debug unit's UART on stdio and in a file; a TCP port that is taken is
// refused before anything runs.
TEST(Sam7simCommand, ConnectsTheUartToStdioFilesAndRefusesATakenPort) {
  const std::string elf = program("uart_echo");
  // `--uart` is followed directly by another option, so it has no endpoint and the UART is joined
  // to stdin and stdout. The input has no newline, hence none after "echo me" in the expected
  // text.
  const Result stdio = sam7sim({"--uart", "--time", "2s", elf}, "echo me");
  EXPECT_EQ(stdio.status, 0) << stdio.err;
  EXPECT_EQ(stdio.out, "hi\necho me");

  const std::string file = temp_path("uart.txt");
  // With a file as the endpoint the text on stdin must not reach the firmware: if it did, the echo
  // would appear in the file after "hi\n".
  const Result to_file = sam7sim({"--uart=file:" + file, "--time", "1s", elf}, "not read");
  EXPECT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_EQ(to_file.out, "");
  EXPECT_EQ(slurp(file), "hi\n");

  std::string error;
  uint16_t port = 0;
  int taken = -1;
  // Tries ports 47000 to 47099 until one can be listened on, as tests running in parallel may hold
  // some of them. The loop ends with the first descriptor that is not negative; if none is
  // obtained, the assertion shows the last error.
  for (uint16_t p = 47000; p < 47100 && taken < 0; ++p) {
    taken = gdb_listen(p, error);
    port = p;
  }
  ASSERT_GE(taken, 0) << error;
  const std::string vcd = temp_path("taken.vcd");
  // The listening socket stays open until this call returns, so the port is taken for the whole
  // life of the command. The VCD option is there to show whether a run was started.
  const Result refused = sam7sim({"--uart", "tcp:" + std::to_string(port), "--vcd", vcd, elf});
  ::close(taken);
  EXPECT_EQ(refused.status, 2);
  EXPECT_TRUE(contains(refused.err, "Address already in use")) << refused.err;
  EXPECT_FALSE(std::ifstream(vcd).good()) << "nothing ran";
}

// Variables by name after the run, in the order asked: 1, 2 and 4 bytes as
// numbers, other sizes as bytes; printed after a fault too.
TEST(Sam7simCommand, PrintsSymbolsAfterTheRun) {
  // Mixes the `--print-symbol NAME` and `--print-symbol=NAME` forms. `turns` comes last because
  // its value is checked as a range, while the text before it is compared exactly.
  const Result r = sam7sim({"--max-instructions", "1000", "--print-symbol", "word_value", "--print-symbol",
                            "byte_value", "--print-symbol=half_value", "--print-symbol", "six_bytes",
                            "--print-symbol", "turns", program("debug")});
  EXPECT_EQ(r.status, 0) << r.err;
  // Numbers are printed as unsigned decimals: 3735928559 is 0xDEADBEEF, 171 is 0xAB and 48879 is
  // 0xBEEF. The six-byte variable is shown byte by byte in memory order.
  EXPECT_EQ(r.out.substr(0, r.out.rfind("turns = ")),
            "word_value = 3735928559\nbyte_value = 171\nhalf_value = 48879\nsix_bytes = 01 02 03 a4 b5 c6\n");
  // 1000 instructions from reset: a few turns of the 15-instruction loop.
  const std::string turns = r.out.substr(r.out.rfind("turns = ") + 8);
  // 1000 / 15 is about 66 turns at the most, less whatever the startup code uses. The bounds
  // accept 41 to 79, so small changes in the startup do not break the test.
  EXPECT_GT(std::stoul(turns), 40u);
  EXPECT_LT(std::stoul(turns), 80u);

  const Result fault = sam7sim({"--print-symbol", "faulting_load", program("fault_dabort")});
  EXPECT_EQ(fault.status, 3);
  EXPECT_EQ(fault.out, "faulting_load = 3851423744\n");  // ldr r1, [r0]: 0xE5901000
}

TEST(Sam7simCommand, ReportsADataAbort) {
  // No time or instruction limit is given; the fault itself has to end the run.
  const Result r = sam7sim({program("fault_dabort")});
  EXPECT_EQ(r.status, 3);
  for (const char* part : {"firmware fault: data abort", "MC_AASR = 0x10000004", "faulting_load", "cpsr"})
    EXPECT_TRUE(contains(r.err, part)) << part << " missing from:\n" << r.err;
}

// The VCD file of a pin toggled in a loop: declarations, then value changes
// under increasing timestamps, each at a whole cycle.
TEST(Sam7simCommand, WritesAWellFormedVcdWithCycleExactTimes) {
  const std::string vcd = temp_path("toggle.vcd");
  const Result r = sam7sim({"--vcd", vcd, "--time", "10ms", program("toggle")});
  ASSERT_EQ(r.status, 0) << r.err;

  // Both loops read from this one stream. The first stops after the line that ends the
  // definitions, and the second carries on with the value changes from there.
  std::istringstream in(slurp(vcd));
  std::map<std::string, std::string> names;  // identifier -> wire name
  std::string line;
  bool timescale = false;
  while (std::getline(in, line) && line != "$enddefinitions $end") {
    timescale = timescale || line == "$timescale 1ps $end";
    std::istringstream words(line);
    std::string var, type, width, id, name;
    // A declaration such as `$var wire 1 ! PA0 $end` splits into keyword, type, width, identifier
    // and name. Lines with fewer than five words fail the extraction, and other header lines fail
    // the keyword test.
    if (words >> var >> type >> width >> id >> name && var == "$var") {
      EXPECT_EQ(type + width, name == "TX" || name == "RX" ? "wire8" : "wire1") << name;
      // emplace does not replace an existing entry, so its `second` is false when an identifier
      // has already been given to another wire.
      EXPECT_TRUE(names.emplace(id, name).second) << "identifier used twice: " << id;
    }
  }
  EXPECT_TRUE(timescale);
  std::set<std::string> wires;
  for (const auto& [id, name] : names) wires.insert(name);
  // 38 is the 32 pins PA0 to PA31, the four LEDs, and TX and RX. The set holds names, so two wires
  // declared under one name would make the count too small.
  EXPECT_EQ(wires.size(), 38u);
  for (const char* w : {"PA0", "PA31", "LED1", "LED4", "TX", "RX"}) EXPECT_TRUE(wires.count(w)) << w;

  std::vector<test::PinChange> pa0;
  uint64_t now = 0;
  bool first = true;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '$' || line[0] == 'b') continue;  // vectors: the UART's
    if (line[0] == '#') {
      const uint64_t t = std::stoull(line.substr(1));
      // `first` lets the opening timestamp be 0, which is also the starting value of `now`. From
      // then on an equal timestamp fails as well as a smaller one.
      EXPECT_TRUE(first || t > now) << "timestamps must increase: " << line;
      now = t;
      first = false;
      continue;
    }
    // A one-bit change is the value followed directly by the identifier, with no space between.
    // For an identifier that was not declared, names.at throws, which fails the test.
    ASSERT_TRUE(line[0] == '0' || line[0] == '1') << line;
    const std::string& name = names.at(line.substr(1));
    // Values at time 0 are the initial state and not edges made by the firmware, so they are kept
    // out of the timing check.
    if (name == "PA0" && now != 0) pa0.push_back({now, line[0] == '1'});
  }
  // The timescale is 1 ps, so the 10 ms of the run are 10'000'000'000 units. `now` holds the last
  // timestamp read.
  EXPECT_GE(now, 10'000'000'000u) << "the last timestamp is the end of the run";
  test::expect_toggle_timing(pa0);
}

// --expect-symbol, --expect-pin and --expect-uart on scripted.elf, which drives PA0 high
// while `led_on` is 0 and counts its loop in `loops`: a check that holds
// leaves the status alone, one that fails gives status 5 and a line saying
// what was found, and a bad one refuses to run (status 2).
TEST(Sam7simCommand, ExpectationsSetTheExitStatus) {
  const std::string elf = program("scripted");
  const struct {
    // The program comes last in each row. Doubled backslashes are C++ escapes: the command
    // receives `\x68` as four characters and has to decode it to 'h' itself. 0x100000000 is
    // 4294967296, one more than four bytes can hold, so it is refused rather than cut down to 0.
    std::vector<std::string> args;
    int status;
    // A pin check set for a time the firmware does not live to see must fail and not pass
    // unnoticed: with PA0=1@100s the semihost program exits first, giving status 5. If --time
    // already rules the moment out, the option is refused with status 2.
    const char* err;  // part of stderr
  } cases[] = {
      {{"--time", "10ms", "--expect-symbol", "loops>=10", "--expect-symbol", "led_on=0", "--expect-pin", "PA0=1@2ms",
        "--expect-pin", "PA0=1", elf},
       0, "4 expectations held"},
      {{"--time", "10ms", "--expect-symbol", "led_on!=0", elf}, 5, "--expect-symbol led_on!=0: led_on is 0 at t = "},
      {{"--time", "10ms", "--expect-symbol", "loops<0x10", elf}, 5, "loops is "},
      {{"--time", "10ms", "--expect-pin", "PA0=0@1ms", "--expect-pin", "PA0=1@3ms", elf}, 5,
       "--expect-pin PA0=0@1ms: PA0 is 1 at t = 1.0"},
      {{"--semihosting", "--expect-pin", "PA0=1@100s", program("semihost")}, 5, "the run ended at t = "},
      {{"--semihosting", "--expect-symbol", "led_on=0", program("thumb_error")}, 2, "no symbol 'led_on'"},
      {{"--expect-symbol", "led_on", elf}, 2, "is not NAME=VALUE"},
      {{"--expect-symbol", "led_on=-1", elf}, 2, "is not NAME=VALUE"},
      {{"--expect-symbol", "led_on=0x100000000", elf}, 2, "too few for 4294967296"},
      {{"--expect-symbol", "table=0", elf}, 2, "'table' has 6 bytes"},
      {{"--expect-pin", "PA32=0", elf}, 2, "is not PAn=LEVEL[@TIME]"},
      {{"--expect-pin", "PA1=2", elf}, 2, "is not PAn=LEVEL[@TIME]"},
      {{"--expect-pin", "PA1=0@soon", elf}, 2, "not a duration"},
      {{"--time", "1ms", "--expect-pin", "PA1=0@2ms", elf}, 2, "after the end of the run"},
      {{"--gdb", "3333", "--expect-pin", "PA1=0", elf}, 2, "--gdb cannot be combined with --expect-pin"},
      // uart_echo.elf prints "hi\n".
      {{"--time", "100ms", "--expect-uart", "hi\\n", "--expect-uart", "\\x68", program("uart_echo")}, 0,
       "2 expectations held"},
      {{"--time", "100ms", "--expect-uart", "hi!", program("uart_echo")}, 5,
       "--expect-uart hi!: not sent on the UART by t = 100.0"},
      {{"--expect-uart", "a\\q", elf}, 2, "a backslash starts"},
      {{"--expect-uart=", elf}, 2, "--expect-uart needs a text"},
  };
  for (const auto& c : cases) {
    // The argument before the program is the last expectation of the row, such as `led_on!=0`, and
    // tells rows with the same program apart. Rows need at least two arguments for this index.
    SCOPED_TRACE(c.args[c.args.size() - 2]);
    const Result r = sam7sim(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(contains(r.err, c.err)) << r.err;
  }
}

}  // namespace
}  // namespace sam7sim
