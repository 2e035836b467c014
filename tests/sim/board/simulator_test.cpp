// The Simulator as the system tests drive it: semihosting, breakpoints,
// firmware variables, fault detection and the LED log, on small ARM
// programs.
#include <sam7sim/board/simulator.h>

#include "test_programs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>

namespace sam7sim {
namespace {

using test::program;
using Kind = RunOutcome::Kind;

constexpr uint64_t kCyclePs = kPsPerSecond / 32768;  // at the reset clock

class SimulatorTest : public ::testing::Test {
 protected:
  void load(const std::string& name, bool semihosting = false) {
    sim.load(program(name));
    sim.set_semihosting(semihosting);
    sim.set_output(
        [](void* ctx, int handle, std::string_view text) {
          auto* self = static_cast<SimulatorTest*>(ctx);
          (handle == 2 ? self->err : self->out) += text;
        },
        this);
  }

  Simulator sim;
  std::string out, err;
};

TEST_F(SimulatorTest, SemihostingCallsReturnTheirResultsAndExit) {
  load("semihost", true);
  ASSERT_EQ(sim.run_until("at_clock", seconds(60)).kind, Kind::kBreakpoint);
  const uint64_t t_clock = sim.now_ps();
  ASSERT_EQ(sim.run_until("at_elapsed", ms(100)).kind, Kind::kBreakpoint);
  const uint64_t t_elapsed = sim.now_ps();
  const std::time_t before = std::time(nullptr);
  const RunOutcome r = sim.run_for(seconds(1));
  const std::time_t after = std::time(nullptr);

  ASSERT_EQ(r.kind, Kind::kExit) << r.message;
  EXPECT_EQ(r.exit_status, 0) << "the program's check " << r.exit_status << " failed";
  EXPECT_EQ(out, "hello, world\n");
  EXPECT_EQ(err, "to stderr\n");

  // The clocks are simulated time, read by an SWI a few cycles after the label.
  const uint64_t slack = 10 * kCyclePs;
  const uint32_t clock_cs = sim.read<uint32_t>("clock_cs");
  EXPECT_GT(clock_cs, 0u);
  EXPECT_GE(clock_cs, t_clock / 10'000'000'000);
  EXPECT_LE(clock_cs, (t_clock + slack) / 10'000'000'000);
  const uint64_t elapsed_ns = sim.read<uint64_t>("elapsed");
  EXPECT_GE(elapsed_ns, t_elapsed / 1000);
  EXPECT_LE(elapsed_ns, (t_elapsed + slack) / 1000);
  const auto time_s = static_cast<std::time_t>(sim.read<uint32_t>("time_s"));
  EXPECT_GE(time_s, before);
  EXPECT_LE(time_s, after);
}

TEST_F(SimulatorTest, SemihostingReadsTheConsoleInput) {
  load("console_in", true);
  std::string input = "abcdZ";
  sim.set_console_input(
      [](void* ctx, char* dst, size_t max) {
        auto* in = static_cast<std::string*>(ctx);
        const size_t n = std::min(max, in->size());
        in->copy(dst, n);
        in->erase(0, n);
        return n;
      },
      &input);
  const RunOutcome r = sim.run_for(seconds(1));
  ASSERT_EQ(r.kind, Kind::kExit) << r.message;
  EXPECT_EQ(r.exit_status, 0) << "the program's check " << r.exit_status << " failed";
  EXPECT_EQ(out, "abcdZ");
}

TEST_F(SimulatorTest, UartPortCarriesBytesBothWaysInSimulatedTime) {
  load("uart_echo");
  // Each transmitted byte comes with the end of its stop bit. "hi\n" leaves
  // back to back through the holding register: at the reset clock and CD = 1
  // a character lasts 10 bits of 16 cycles.
  std::vector<uint64_t> times;
  sim.uart().set_output_callback(
      [](void* ctx, uint8_t, uint64_t time_ps) { static_cast<std::vector<uint64_t>*>(ctx)->push_back(time_ps); },
      &times);
  ASSERT_EQ(sim.run_for(seconds(1)).kind, Kind::kTimeLimit);
  ASSERT_EQ(times.size(), 3u);
  for (size_t i = 1; i < times.size(); ++i) EXPECT_NEAR(double(times[i] - times[i - 1]), 160.0 * 1e12 / 32768, 1.0);
  EXPECT_EQ(sim.uart().take_output(), "") << "a callback replaces the collection";

  sim.uart().set_output_callback(nullptr, nullptr);
  sim.uart().write_input("xyz");
  EXPECT_EQ(sim.uart().input_pending(), 3u);
  ASSERT_EQ(sim.run_for(seconds(1)).kind, Kind::kTimeLimit);
  EXPECT_EQ(sim.uart().input_pending(), 0u);
  EXPECT_EQ(sim.uart().take_output(), "xyz");
  EXPECT_EQ(sim.uart().take_output(), "") << "taken once";
}

TEST_F(SimulatorTest, DetectsTheWaysFirmwareDies) {
  using F = FaultReport::Kind;
  const struct {
    const char* program;
    F kind;
  } cases[] = {
      {"fault_dabort", F::kDataAbort},       {"fault_undef", F::kUndefinedInstruction},
      {"fault_swi", F::kSoftwareInterrupt},  {"fault_masked", F::kMaskedWait},
      {"fault_nosource", F::kNothingToWait}, {"fault_irq_spin", F::kIrqHandler},
      {"fault_null_vector", F::kResetVector}, {"fault_sleep", F::kProcessorStopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    load(c.program);
    const RunOutcome r = sim.run_for(seconds(5));
    ASSERT_EQ(r.kind, Kind::kFault);
    ASSERT_TRUE(sim.fault());
    EXPECT_EQ(sim.fault()->kind, c.kind);
    EXPECT_EQ(sim.fault()->regs[7], 0x7777u) << "registers of the faulting code";
    EXPECT_LT(sim.now_ps(), ms(100)) << "stopped at once, not at the time limit";
  }
}

TEST_F(SimulatorTest, DataAbortReportNamesTheAccessAndTheInstruction) {
  load("fault_dabort");
  ASSERT_EQ(sim.run_for(seconds(5)).kind, Kind::kFault);
  const FaultReport& f = *sim.fault();
  EXPECT_EQ(f.fault_pc, sim.symbol("faulting_load").addr);
  EXPECT_EQ(f.abort_address, 0x1000'0004u);
  EXPECT_NE(f.abort_status & kAsrUndadd, 0u);
  EXPECT_EQ(f.spin_pc, 0x10u) << "the abort vector, through the flash at address 0";
  const std::string text = f.text(&sim.image());
  for (const char* part : {"data abort", "faulting_load", "MC_AASR = 0x10000004", "r7  0x00007777", "dabt_handler"})
    EXPECT_NE(text.find(part), std::string::npos) << part << " missing from:\n" << text;
}

// What the reports add: for the IRQ side the source in service and its
// vector, and the mode in which address 0 was reached; a stack that wrote
// into the peripheral area before the end.
TEST_F(SimulatorTest, FaultReportsSayWhatLedThere) {
  const struct {
    const char* program;
    std::vector<std::string> parts;
  } cases[] = {
      {"fault_irq_spin", {"spinning in the IRQ handler", "AIC source 1 in service", "irq_spin"}},
      {"fault_null_vector",
       {"jump to the reset vector", "reached in irq mode", "AIC_SVR1 = 0x00000000 (no handler)"}},
      {"fault_wild_stack",
       {"stopped with IRQ and FIQ masked", "the stack grew out of the SRAM: a write at 0xFFFFFF00 (MC_RCR)",
        "SP 0xFFFFFF10", "<wild_push>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    load(c.program);
    ASSERT_EQ(sim.run_for(seconds(5)).kind, Kind::kFault);
    const std::string text = sim.fault()->text(&sim.image());
    for (const std::string& part : c.parts) EXPECT_NE(text.find(part), std::string::npos) << part << " in:\n" << text;
  }
}

// Running into flash that nothing was loaded into is a fault soon after (the
// erased words never execute, the PC runs on through the flash), unless the
// check is off.
TEST_F(SimulatorTest, ExecutionInUnloadedFlashIsAFault) {
  load("fault_erased_flash");
  ASSERT_EQ(sim.run_for(seconds(10)).kind, Kind::kFault);
  EXPECT_EQ(sim.fault()->kind, FaultReport::Kind::kUnloadedCode);
  EXPECT_LT(sim.now_ps(), seconds(3)) << "caught within 65536 cycles of the reset clock";
  const uint32_t pc = sim.fault()->regs[15];
  EXPECT_TRUE(pc >= 0x0010'8000u && pc < 0x0011'0000u) << std::hex << pc;

  load("fault_erased_flash");
  sim.set_unloaded_code_check(false);
  EXPECT_EQ(sim.run_for(seconds(3)).kind, Kind::kTimeLimit);
  sim.set_unloaded_code_check(true);
}

// A sleeping processor that only a watchdog reset can wake sleeps until it
// comes, and an instruction limit still ends the run.
TEST_F(SimulatorTest, SleepUntilTheWatchdogResetsEndsAtTheInstructionLimit) {
  load("sleep_watchdog");
  const RunOutcome r = sim.run_for(kNoLimit, 40);
  EXPECT_EQ(r.kind, Kind::kInstructionLimit) << (sim.fault() ? sim.fault()->text() : "");
  EXPECT_GE(sim.resets(), 2u);
  EXPECT_GE(sim.now_ps(), seconds(2 * 15));
}

TEST_F(SimulatorTest, IdleWaitWithAnInterruptSourceRunsOn) {
  load("idle");
  const RunOutcome r = sim.run_for(ms(100));
  EXPECT_EQ(r.kind, Kind::kTimeLimit) << (sim.fault() ? sim.fault()->text() : "");
  EXPECT_GE(sim.now_ps(), ms(100));
  // One tick every 320 cycles: 10 in 100 ms.
  EXPECT_GE(sim.read<uint32_t>("ticks"), 9u);
  EXPECT_LE(sim.read<uint32_t>("ticks"), 10u);
}

TEST_F(SimulatorTest, LogsLedTogglesAtCycleExactTimes) {
  load("toggle");
  ASSERT_EQ(sim.run_for(ms(10)).kind, Kind::kTimeLimit);
  std::vector<test::PinChange> changes;
  for (const LedToggle& t : sim.led_toggles(1)) changes.push_back({t.time_ps, !t.lit});
  test::expect_toggle_timing(changes);
  EXPECT_TRUE(sim.led_toggles(2).empty());
  EXPECT_EQ(sim.peripheral("PIO_OSR") & 1, 1u);
}

// run_until stops at ARM and Thumb code in the right state, each call at the
// next arrival, and leaves no breakpoint behind; the core's own breakpoints
// stop any run and stay.
TEST_F(SimulatorTest, StopsAtBreakpointsInArmAndThumbCode) {
  load("debug");
  const uint32_t arm = sim.symbol("arm_work").addr, thumb = sim.symbol("thumb_work").addr;
  for (uint32_t turn = 0; turn < 3; ++turn) {
    SCOPED_TRACE(turn);
    ASSERT_EQ(sim.run_until("thumb_work", ms(10)).kind, Kind::kBreakpoint);
    EXPECT_EQ(sim.cpu().pc(), thumb);
    EXPECT_TRUE(sim.cpu().thumb());
    EXPECT_EQ(sim.cpu().reg(6), 2 * turn) << "stopped before the instruction";
    EXPECT_EQ(sim.read<uint32_t>("turns"), turn);
  }
  EXPECT_EQ(sim.cpu().breakpoint_count(), 0u);

  ASSERT_TRUE(sim.cpu().add_breakpoint(arm));
  ASSERT_EQ(sim.run_for(ms(10)).kind, Kind::kBreakpoint);
  EXPECT_EQ(sim.cpu().pc(), arm);
  EXPECT_FALSE(sim.cpu().thumb());
  EXPECT_EQ(sim.read<uint32_t>("turns"), 3u);
  ASSERT_EQ(sim.run_until("arm_work", ms(10)).kind, Kind::kBreakpoint);
  EXPECT_EQ(sim.read<uint32_t>("turns"), 4u);
  EXPECT_TRUE(sim.cpu().has_breakpoint(arm)) << "run_until keeps a breakpoint it did not set";
  ASSERT_EQ(sim.run_until("thumb_work", ms(10)).kind, Kind::kBreakpoint);
  EXPECT_EQ(sim.cpu().pc(), thumb) << "the next arrival, before the ARM breakpoint's";

  sim.cpu().clear_breakpoints();
  EXPECT_EQ(sim.run_for(ms(10)).kind, Kind::kTimeLimit);
}

TEST_F(SimulatorTest, RefusesReadsItCannotAnswer) {
  load("idle");
  EXPECT_THROW(sim.read<uint32_t>("no_such_symbol"), std::invalid_argument);
  EXPECT_THROW(sim.peripheral("PIO_NOPE"), std::invalid_argument);
  EXPECT_THROW(sim.read_word(0x0030'0000), std::out_of_range);
  EXPECT_THROW(sim.led_toggles(5), std::invalid_argument);
}

// A plain program has no kernel: tools then see one thread. Its debugging
// information (the test programs carry none) is empty, with a reason, as is
// that of bytes that are no ELF file at all.
TEST_F(SimulatorTest, PlainProgramHasNoKernelView) {
  load("idle");
  EXPECT_EQ(sim.kernel(), nullptr);
  EXPECT_NE(sim.no_kernel_reason().find("no kernel"), std::string::npos) << sim.no_kernel_reason();
  EXPECT_TRUE(sim.debug_info().record("OS_TCB") == nullptr);
  const uint8_t junk[] = {1, 2, 3, 4};
  const DebugInfo none = DebugInfo::parse(junk);
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(none.reason().empty());
}

}  // namespace
}  // namespace sam7sim
