// From reset to main: clocks, flash, watchdog, RAM and the mode main runs in.

#include "board.h"

namespace torvanex::system {
namespace {

using sam7sim::ms;

constexpr uint32_t kSramBase = 0x00200000;
constexpr uint32_t kSramEnd = 0x00204000;
constexpr uint32_t kJunk = 0xA5A5A5A5;

TEST(StartUp, MainRunsInSupervisorModeWithInterruptsEnabledAtTheTopOfItsStack) {
  Board board(kDemoImage);
  board.run_to("main", ms(50));
  const uint32_t cpsr = board.sim().cpu().cpsr();
  const uint32_t state = board.sim().symbol("main").thumb ? 0x20u : 0u;
  EXPECT_EQ(cpsr & 0xFF, 0x13u | state) << "Supervisor mode, I and F clear, in main's instruction set";
  EXPECT_EQ(board.sim().cpu().reg(13), board.addr("Stack_Mem") + board.addr("SVC_Stack_Size"));
  EXPECT_EQ(board.addr("Heap_Mem"), board.addr("Stack_Mem")) << "the heap is empty";
}

TEST(StartUp, ClocksFlashAndWatchdogAreSetBeforeMain) {
  Board board(kDemoImage);
  board.run_to("main", ms(50));
  EXPECT_DOUBLE_EQ(board.sim().machine().mck_hz(), kMckHz);
  board.expect_registers({
      {"CKGR_MOR", 0x0000FF03, 0x00000601},   // MOSCEN, OSCOUNT 6
      {"CKGR_PLLR", 0x3FFFFFFF, 0x00191C05},  // DIV 5, PLLCOUNT 28, MUL 25, USBDIV 0
      {"PMC_MCKR", 0x0000001F, 0x00000007},   // PLL clock, /2
      {"MC_FMR", 0x00FF03FF, 0x00320100},     // FWS 1, FMCN 50
      {"WDT_MR", 0x00008000, 0x00008000},     // WDDIS
      {"RSTC_MR", 0x00000F11, 0x00000401},    // URSTEN, ERSTL 4
  });
}

// The start-up copies the initialised data and clears everything else up to
// Stack_Top, stacks included, and writes nothing above. Only the free part of
// the Supervisor stack below SP may hold what the start-up's own calls left.
TEST(StartUp, RamIsCopiedAndZeroedUpToStackTopBeforeMain) {
  Board board(kPortImage);
  board.fill(kSramBase, kSramEnd, kJunk);
  board.run_to("main", ms(50));

  const uint32_t data_start = board.addr("__data_start");
  const uint32_t data_end = board.addr("__data_end");
  const uint32_t data_load = board.addr("__data_load");
  ASSERT_LT(data_start, data_end) << "the image has initialised data";
  for (uint32_t a = data_start; a < data_end; a += 4)
    EXPECT_EQ(board.word(a), board.word(data_load + (a - data_start))) << std::hex << a;
  EXPECT_EQ(board.u32("PortDataWord"), 0x600DDA7Au);

  const uint32_t stack_top = board.addr("Stack_Top");
  const uint32_t free_begin = board.addr("Stack_Mem");
  const uint32_t free_end = board.sim().cpu().reg(13);
  for (uint32_t a = board.addr("__bss_start"); a < stack_top; a += 4) {
    if (a >= free_begin && a < free_end) continue;
    ASSERT_EQ(board.word(a), 0u) << "not cleared at " << std::hex << a;
  }
  for (uint32_t a = stack_top; a < kSramEnd; a += 4)
    ASSERT_EQ(board.word(a), kJunk) << "RAM above Stack_Top written at " << std::hex << a;
}

}  // namespace
}  // namespace torvanex::system
