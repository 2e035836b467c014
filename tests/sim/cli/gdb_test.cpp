// The GDB remote server, driven the way GDB drives it: a small client of the
// remote serial protocol talks to a server on the other end of a socket pair
// (and, for the command, over TCP to `sam7sim --gdb`).
#include <sam7sim/cli/gdb_server.h>

#include "test_programs.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace sam7sim {
namespace {

using test::program;
using test::slurp;

// One end of a protocol connection: packets with their checksums and
// acknowledgements. A receive timeout turns a server that never answers
// into a failed test instead of a hang.
class RspClient {
 public:
  explicit RspClient(int fd) : fd_(fd) {
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // fails harmlessly on a socket pair
  }
  ~RspClient() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void send_raw(const std::string& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), 0), ssize_t(bytes.size())); }
  static std::string frame(const std::string& payload) {
    unsigned sum = 0;
    for (char c : payload) sum += static_cast<unsigned char>(c);
    char cs[3];
    std::snprintf(cs, sizeof cs, "%02x", sum & 0xFF);
    return "$" + payload + "#" + cs;
  }
  // Sends a packet and returns the reply's payload ("<no reply>" if the
  // connection ended instead).
  std::string request(const std::string& payload) {
    send_raw(frame(payload));
    if (ack_) {
      const int a = get();
      EXPECT_EQ(a, '+') << "acknowledgement of " << payload;
    }
    return reply();
  }
  // A packet that has no reply (k): only its acknowledgement comes back.
  void send_only(const std::string& payload) {
    send_raw(frame(payload));
    if (ack_) {
      EXPECT_EQ(get(), '+') << "acknowledgement of " << payload;
    }
  }
  std::string reply() {
    int c;
    while ((c = get()) != '$')
      if (c < 0) return "<no reply>";
    std::string payload;
    while ((c = get()) != '#') {
      if (c < 0) return "<no reply>";
      payload += static_cast<char>(c);
    }
    const int hi = get(), lo = get();
    unsigned sum = 0;
    for (char ch : payload) sum += static_cast<unsigned char>(ch);
    EXPECT_EQ(std::stoul(std::string{char(hi), char(lo)}, nullptr, 16), sum & 0xFF) << payload;
    if (ack_) send_raw("+");
    return payload;
  }
  // The next byte, or -1 at the end of the connection.
  int get() {
    unsigned char c;
    return ::recv(fd_, &c, 1, 0) == 1 ? c : -1;
  }
  void set_ack(bool on) { ack_ = on; }

 private:
  int fd_;
  bool ack_ = true;
};

std::string hex_word(uint32_t v) {  // target byte order
  char buf[9];
  std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x", v & 0xFF, v >> 8 & 0xFF, v >> 16 & 0xFF, v >> 24);
  return buf;
}
uint32_t word_of(const std::string& hex, size_t index = 0) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | std::stoul(hex.substr(8 * index + 2 * i, 2), nullptr, 16);
  return v;
}
std::string hex32(uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

// A server on a thread, serving one end of a socket pair; the test holds
// the client on the other.
class GdbServerTest : public ::testing::Test {
 protected:
  void start(const std::string& name, bool semihosting = false) {
    sim.load(program(name));
    sim.set_semihosting(semihosting);
    sim.set_output([](void*, int, std::string_view) {}, nullptr);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    server_fd = fds[0];
    client = std::make_unique<RspClient>(fds[1]);
    server.set_messages(
        [](void* self, bool, const std::string& text) { static_cast<GdbServerTest*>(self)->messages += text; },
        this);
    thread = std::thread([this] {
      end = server.serve(server_fd);
      done = true;
    });
  }
  // Whether the session ends within a few seconds (a server that ignores
  // what ended it must fail the test, not hang it).
  bool ends_soon() {
    for (int i = 0; i < 500 && !done; ++i) usleep(10'000);
    return done;
  }
  // Waits for the session to end (after k or D, or once the client hangs up).
  GdbServer::End finish() {
    if (thread.joinable()) thread.join();
    return end;
  }
  void TearDown() override {
    client.reset();  // the server sees the connection close
    finish();
    if (server_fd >= 0) ::close(server_fd);
  }
  uint32_t pc() { return word_of(client->request("pf")); }
  uint32_t cpsr() { return word_of(client->request("p19")); }
  uint32_t addr(const char* symbol) { return sim.symbol(symbol).addr; }

  Simulator sim;
  GdbServer server{sim};
  int server_fd = -1;
  std::unique_ptr<RspClient> client;
  std::thread thread;
  GdbServer::End end = GdbServer::End::kFailed;
  std::atomic<bool> done{false};
  std::string messages;
};

// What GDB asks first: features, the register layout, the stop reason and
// the registers at reset.
TEST_F(GdbServerTest, DescribesTheTargetAndItsRegisters) {
  start("debug");
  const std::string supported = client->request("qSupported:multiprocess+;swbreak+;xmlRegisters=i386");
  EXPECT_NE(supported.find("PacketSize=1000;"), std::string::npos) << "4096 bytes, in hex: " << supported;
  EXPECT_NE(supported.find("qXfer:features:read+"), std::string::npos) << supported;
  EXPECT_EQ(client->request("vMustReplyEmpty"), "");
  EXPECT_EQ(client->request("vCont?"), "");
  EXPECT_EQ(client->request("qAttached"), "1");
  EXPECT_EQ(client->request("Hg0"), "OK");

  // The description in pieces of 100 bytes: 'm' while more follows, 'l' for the last.
  std::string xml, part;
  for (size_t offset = 0; part.empty() || part[0] == 'm'; offset += 100) {
    part = client->request("qXfer:features:read:target.xml:" + hex32(static_cast<uint32_t>(offset)) + ",64");
    ASSERT_TRUE(!part.empty() && (part[0] == 'm' || part[0] == 'l')) << part;
    ASSERT_LE(part.size(), 101u);
    xml += part.substr(1);
  }
  EXPECT_NE(xml.find("<feature name=\"org.gnu.gdb.arm.core\">"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<reg name=\"cpsr\" bitsize=\"32\" regnum=\"25\"/>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("</target>"), std::string::npos) << "complete";
  EXPECT_EQ(client->request("qXfer:features:read:other.xml:0,100"), "E00");

  EXPECT_EQ(client->request("?"), "T05thread:1;");
  const std::string g = client->request("g");
  ASSERT_EQ(g.size(), 17u * 8) << "r0-r15 and cpsr";
  EXPECT_EQ(word_of(g, 15), 0u) << "the reset vector";
  EXPECT_EQ(word_of(g, 16), 0xD3u) << "Supervisor, IRQ and FIQ masked, ARM";
  EXPECT_EQ(cpsr(), 0xD3u);
  EXPECT_EQ(client->request("p10"), "E01") << "register 16 does not exist";
  EXPECT_EQ(sim.instructions(), 0u) << "nothing runs unless GDB says so";

  client->send_only("k");
  EXPECT_EQ(finish(), GdbServer::End::kKilled);
}

// Breakpoints at an ARM and a Thumb function, continue, step, write memory
// and registers, detach.
TEST_F(GdbServerTest, RunsToBreakpointsAndStepsInBothStates) {
  start("debug");
  const uint32_t thumb = addr("thumb_work"), arm = addr("arm_work");
  ASSERT_EQ(client->request("Z0," + hex32(thumb) + ",2"), "OK");
  ASSERT_EQ(client->request("c"), "T05thread:1;");
  EXPECT_EQ(pc(), thumb);
  EXPECT_NE(cpsr() & kPsrT, 0u);
  const uint32_t r6 = word_of(client->request("p6"));
  ASSERT_EQ(client->request("s"), "T05thread:1;");
  EXPECT_EQ(pc(), thumb + 2) << "one Thumb instruction";
  EXPECT_EQ(word_of(client->request("p6")), r6 + 1);
  ASSERT_EQ(client->request("z0," + hex32(thumb) + ",2"), "OK");

  ASSERT_EQ(client->request("Z1," + hex32(arm) + ",4"), "OK");
  ASSERT_EQ(client->request("c"), "T05thread:1;");
  EXPECT_EQ(pc(), arm);
  EXPECT_EQ(cpsr() & kPsrT, 0u);
  ASSERT_EQ(client->request("s"), "T05thread:1;");
  EXPECT_EQ(pc(), arm + 4) << "one ARM instruction";
  const uint64_t time = sim.now_ps();
  EXPECT_EQ(client->request("g").size(), 17u * 8);
  EXPECT_EQ(sim.now_ps(), time) << "time passes only while the firmware runs";

  // Memory: a variable in SRAM written and read back, as GDB sends it (M)
  // and as its binary form with escaped bytes (X).
  const uint32_t turns = addr("turns");
  EXPECT_EQ(client->request("M" + hex32(turns) + ",4:" + hex_word(0x1234'5678)), "OK");
  EXPECT_EQ(client->request("m" + hex32(turns) + ",4"), hex_word(0x1234'5678));
  EXPECT_EQ(client->request("X" + hex32(turns) + ",3:}\x03}\x04" "a"), "OK");  // '#', '$', 'a'
  EXPECT_EQ(client->request("m" + hex32(turns) + ",4"), "232461" "12");
  EXPECT_EQ(client->request("X" + hex32(turns) + ",0:"), "OK") << "GDB's probe for X";

  // Registers: r5 by P, then all of them by G with r7 changed.
  ASSERT_EQ(client->request("P5=" + hex_word(0xCAFE'0005)), "OK");
  std::string g = client->request("g");
  EXPECT_EQ(word_of(g, 5), 0xCAFE'0005u);
  g.replace(7 * 8, 8, hex_word(0x7777));
  EXPECT_EQ(client->request("G" + g), "OK");
  EXPECT_EQ(sim.cpu().reg(7), 0x7777u);
  g.replace(16 * 8, 8, hex_word(0x00));  // not a mode
  EXPECT_EQ(client->request("G" + g), "E01");
  EXPECT_EQ(sim.cpu().cpsr() & kPsrModeMask, 0x13u) << "a refused G changes nothing";

  // Continue at an address: the Thumb breakpoint is gone, the ARM one stays.
  ASSERT_EQ(client->request("c" + hex32(addr("main"))), "T05thread:1;");
  EXPECT_EQ(pc(), arm);
  EXPECT_EQ(client->request("D"), "OK");
  EXPECT_EQ(finish(), GdbServer::End::kDetached);
  EXPECT_EQ(sim.read<uint32_t>("turns"), 0x1261'2423u) << "the turn counter as written";
}

// Memory GDB may ask for that is not plain memory, and requests that are
// wrong; a refused write changes nothing. Stopped at the start of the PIT's
// interrupt handler, whose read of PIT_PIVR would clear PIT_SR.PITS: the
// debugger's reads must not.
TEST_F(GdbServerTest, AnswersMemoryRequestsWithoutSideEffects) {
  start("idle");
  ASSERT_EQ(client->request("Z0," + hex32(addr("tick_isr")) + ",4"), "OK");
  ASSERT_EQ(client->request("c"), "T05thread:1;");
  const uint32_t pit_sr = 0xFFFFFD34, pivr = 0xFFFFFD38;
  ASSERT_EQ(sim.peripheral("PIT_SR") & 1, 1u) << "PITS: the period has elapsed";
  const std::string pivr_value = hex_word(sim.peripheral("PIT_PIVR"));
  const struct {
    std::string request, reply;
  } cases[] = {
      {"m" + hex32(pivr) + ",4", pivr_value},
      {"m" + hex32(pivr + 3) + ",1", pivr_value.substr(6, 2)},  // a byte of it
      {"m" + hex32(pit_sr) + ",4", hex_word(1)},                // PITS still set
      {"m" + hex32(addr("ticks")) + ",4", hex_word(0)},
      {"m0,4", hex_word(sim.read_word(kFlashBase))},  // the flash, through address 0
      {"m300000,4", "E01"},                           // nothing there
      {"mfffe0000,4", "E01"},                         // no peripheral there
      {"mfffff430,4", "E01"},                         // PIO_SODR: write-only
      {"m2ffffe,4", "0000"},                          // the SRAM's last bytes, then nothing
      {"m" + hex32(addr("ticks")), "E01"},            // malformed
      {"M300000,4:00000000", "E01"},
      {"M2ffffe,4:01020304", "E01"},                    // half outside: all refused
      {"Mfffff430,2:0100", "E01"},                      // peripherals take whole words
      {"M" + hex32(addr("ticks")) + ",4:0102", "E01"},  // fewer bytes than said
      {"Z2," + hex32(addr("ticks")) + ",0", "E01"},     // a watchpoint of no bytes
      {"Z3,fffffffe,4", "E01"},                         // one past the address space
      {"Z4," + hex32(addr("ticks")), "E01"},            // malformed
      {"z2,300000,4", "OK"},                            // removing one that is not there
      {"Hg77", "E01"},                                  // no such thread
      {"Hx1", "E01"},
      {"T2", "E01"},
      {"qThreadExtraInfo,2", "E01"},
      {"qThreadExtraInfo,zz", "E01"},
      {"qRcmd,7", "E01"},                               // not hex text
  };
  for (const auto& c : cases) EXPECT_EQ(client->request(c.request), c.reply) << c.request;
  EXPECT_EQ(sim.peripheral("PIT_SR") & 1, 1u);
  EXPECT_EQ(hex_word(sim.peripheral("PIT_PIVR")), pivr_value);
  EXPECT_EQ(sim.read_word(kSramBase + 0x3FFC) >> 16, 0u) << "the refused write at the end of SRAM";

  // A word written to a register has its effect: PIO_SODR sets PA0's output.
  const uint32_t odsr = sim.peripheral("PIO_ODSR");
  EXPECT_EQ(client->request("Mfffff430,4:" + hex_word(1)), "OK");
  EXPECT_EQ(sim.peripheral("PIO_ODSR"), odsr | 1);

  // A packet with a bad checksum is refused with '-'; the next one is served.
  client->send_raw("$g#00");
  EXPECT_EQ(client->get(), '-');
  EXPECT_EQ(client->request("p0").size(), 8u);
}

// Ctrl-C during a continue, in no-acknowledgement mode; the session ends
// when GDB hangs up.
TEST_F(GdbServerTest, InterruptStopsAContinue) {
  start("debug");
  EXPECT_EQ(client->request("QStartNoAckMode"), "OK");
  client->set_ack(false);
  client->send_raw(RspClient::frame("c"));
  client->send_raw("\x03");  // noticed after the first slice of the run
  EXPECT_EQ(client->reply(), "T02thread:1;");
  EXPECT_EQ(client->request("?"), "T02thread:1;");
  EXPECT_GT(sim.read<uint32_t>("turns"), 1000u) << "it ran";
  client->close();
  EXPECT_EQ(finish(), GdbServer::End::kDisconnected);
}

// What ends a session while the firmware runs: a hang-up ends it as a
// disconnection (not a failed connection), a kill is obeyed.
TEST_F(GdbServerTest, HangUpWhileRunningIsADisconnection) {
  start("debug");
  client->send_raw(RspClient::frame("c"));
  EXPECT_EQ(client->get(), '+');
  usleep(20'000);  // running
  client->close();
  ASSERT_TRUE(ends_soon());
  EXPECT_EQ(finish(), GdbServer::End::kDisconnected) << server.error();
}

// Gone before the stop reply: the failed write is a hang-up too.
TEST_F(GdbServerTest, HangUpBeforeTheStopReplyIsADisconnection) {
  start("debug");
  ASSERT_EQ(client->request("Z0," + hex32(addr("arm_work")) + ",4"), "OK");
  client->send_raw(RspClient::frame("c"));
  client->close();
  ASSERT_TRUE(ends_soon());
  EXPECT_EQ(finish(), GdbServer::End::kDisconnected) << server.error();
}

TEST_F(GdbServerTest, KillWhileRunning) {
  start("debug");
  client->send_raw(RspClient::frame("c"));
  EXPECT_EQ(client->get(), '+');
  client->send_only("k");
  ASSERT_TRUE(ends_soon()) << "the kill was ignored";
  EXPECT_EQ(finish(), GdbServer::End::kKilled);
}

// A packet cut short by the next '$' is dropped; the next packet and an
// interrupt byte behind it are served.
TEST_F(GdbServerTest, APartialPacketDoesNotSwallowTheNext) {
  start("debug");
  client->send_raw("$m2000");
  EXPECT_EQ(client->request("qC"), "QC1") << "no '-' for the broken one";
  // While the firmware runs, an interrupt inside a packet cut short.
  client->send_raw(RspClient::frame("c") + "$g\x03");
  EXPECT_EQ(client->get(), '+');
  client->send_raw(RspClient::frame("p0"));  // ends the broken one; served after the stop
  EXPECT_EQ(client->reply(), "T02thread:1;");
  EXPECT_EQ(client->reply().size(), 8u);
}

// Watchpoints of each kind on the turn counter, which the loop reads
// (loop+20) and writes (loop+28). Each stops after the access with the PC
// shown at the accessing instruction; the step GDB then makes over it
// completes where the core already is.
TEST_F(GdbServerTest, WatchpointsStopAtTheAccessingInstruction) {
  start("debug");
  const uint32_t turns = addr("turns"), loop = addr("loop");
  const std::string at = hex32(turns) + ",4";
  ASSERT_EQ(client->request("Z2," + at), "OK");
  EXPECT_EQ(client->request("c"), "T05watch:" + hex32(turns) + ";thread:1;");
  EXPECT_EQ(pc(), loop + 28) << "the store";
  EXPECT_EQ(sim.read<uint32_t>("turns"), 1u) << "done";
  EXPECT_EQ(client->request("?"), "T05watch:" + hex32(turns) + ";thread:1;");
  const uint64_t executed = sim.instructions();
  EXPECT_EQ(client->request("s"), "T05thread:1;");
  EXPECT_EQ(sim.instructions(), executed) << "the step was the store";
  EXPECT_EQ(pc(), loop + 32);
  ASSERT_EQ(client->request("z2," + at), "OK");

  // A read watch of one byte inside the word; GDB's step as a breakpoint
  // behind the instruction and a continue.
  ASSERT_EQ(client->request("Z3," + hex32(turns + 1) + ",1"), "OK");
  EXPECT_EQ(client->request("c"), "T05rwatch:" + hex32(turns + 1) + ";thread:1;");
  EXPECT_EQ(pc(), loop + 20) << "the load";
  ASSERT_EQ(client->request("z3," + hex32(turns + 1) + ",1"), "OK");
  ASSERT_EQ(client->request("Z0," + hex32(loop + 24) + ",4"), "OK");
  EXPECT_EQ(client->request("c"), "T05thread:1;");
  EXPECT_EQ(sim.instructions(), executed + 12) << "around the loop to the load, nothing more";
  ASSERT_EQ(client->request("z0," + hex32(loop + 24) + ",4"), "OK");

  // An access watch over a range: the next access is the store.
  ASSERT_EQ(client->request("Z4," + hex32(turns - 8) + ",10"), "OK");
  EXPECT_EQ(client->request("c"), "T05awatch:" + hex32(turns) + ";thread:1;");
  EXPECT_EQ(pc(), loop + 28);
  client->send_only("k");
  EXPECT_EQ(finish(), GdbServer::End::kKilled);
  EXPECT_EQ(sim.machine().bus().watch_count(), 0u) << "the session's watches are gone";
}

// Monitor commands answer in text (hex-encoded in the reply).
TEST_F(GdbServerTest, MonitorCommands) {
  start("idle");
  auto monitor = [&](const std::string& cmd) {
    std::string hex;
    for (char c : cmd) hex += hex32(static_cast<unsigned char>(c));
    const std::string reply = client->request("qRcmd," + hex);
    std::string text;
    for (size_t i = 0; i + 1 < reply.size(); i += 2) text += static_cast<char>(std::stoul(reply.substr(i, 2), nullptr, 16));
    return text;
  };
  EXPECT_NE(monitor("help").find("stacks"), std::string::npos);
  EXPECT_NE(monitor("frobnicate").find("unknown monitor command 'frobnicate'"), std::string::npos);
  EXPECT_NE(monitor("tasks").find("no kernel tasks"), std::string::npos);
  EXPECT_NE(monitor("stacks").find("--stack-watch"), std::string::npos);
  ASSERT_EQ(client->request("Z0," + hex32(addr("tick_isr")) + ",4"), "OK");
  ASSERT_EQ(client->request("c"), "T05thread:1;");
  EXPECT_NE(monitor("time").find(std::to_string(sim.cycles()) + " MCK cycles"), std::string::npos) << monitor("time");
  EXPECT_NE(monitor("pit").find("counting, interrupt enabled"), std::string::npos) << monitor("pit");
  EXPECT_NE(monitor("aic").find("source  1: priority"), std::string::npos) << monitor("aic");
  EXPECT_NE(monitor("pio").find("LEDs lit"), std::string::npos);
  EXPECT_NE(monitor(" reset ").find("reset"), std::string::npos);
  EXPECT_EQ(sim.cpu().pc(), 0u);
  EXPECT_EQ(sim.cycles(), 0u);
}

// The firmware's end: a fault stops with SIGSEGV after its report, an exit
// through semihosting ends the process.
TEST_F(GdbServerTest, ReportsAFault) {
  start("fault_dabort");
  EXPECT_EQ(client->request("c"), "T0Bthread:1;");
  EXPECT_NE(messages.find("firmware fault: data abort"), std::string::npos) << messages;
  EXPECT_EQ(client->request("c"), "T0Bthread:1;") << "still dead";
  client->send_only("k");
  EXPECT_EQ(finish(), GdbServer::End::kKilled);
}

// A run limit (sam7sim's --time under GDB) ends the firmware's run like an
// exit with status 0.
TEST_F(GdbServerTest, TheRunLimitEndsTheRun) {
  server.set_run_limit(ms(2), kNoLimit);
  start("debug");
  EXPECT_EQ(client->request("c"), "W00");
  EXPECT_GE(sim.now_ps(), ms(2));
  EXPECT_LT(sim.now_ps(), ms(3)) << "the run stops at the limit (to the instruction)";
  EXPECT_EQ(client->request("s"), "E01") << "nothing left to run";
  client->send_only("k");
  EXPECT_EQ(finish(), GdbServer::End::kKilled);
}

TEST_F(GdbServerTest, ReportsTheFirmwareExit) {
  start("thumb_exit", true);
  EXPECT_EQ(client->request("c"), "W00");
  EXPECT_EQ(client->request("c"), "E01") << "nothing left to run";
  client->send_only("k");
  EXPECT_EQ(finish(), GdbServer::End::kKilled);
}

// ------------------------------------------------------------ the command

// Files of one test process (CTest runs tests in parallel).
std::string temp_path(const std::string& name) {
  return ::testing::TempDir() + "sam7sim_gdb_" + std::to_string(getpid()) + "_" + name;
}

// A socket bound to a free port on 127.0.0.1, still held.
int bound_socket(uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return -1;
  port = ntohs(a.sin_port);
  return fd;
}

// Runs sam7sim with stdout and stderr to files.
pid_t spawn(const std::vector<std::string>& args, const std::string& out_path, const std::string& err_path) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(SAM7SIM_EXE));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  posix_spawn(&pid, SAM7SIM_EXE, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int wait_status(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// sam7sim --gdb over TCP: a short session, the variables printed at its end.
TEST(Sam7simGdbCommand, ServesASessionOnLocalhost) {
  uint16_t port = 0;
  const int probe = bound_socket(port);
  ASSERT_GE(probe, 0);
  ::close(probe);  // free again for sam7sim
  const std::string out = temp_path("out"), err = temp_path("err");
  const pid_t pid = spawn({"--gdb", std::to_string(port), "--print-symbol", "turns", program("debug")}, out, err);
  ASSERT_GT(pid, 0);

  int fd = -1;
  for (int attempt = 0; attempt < 500 && fd < 0; ++attempt) {  // until it listens
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
      usleep(10'000);
    }
  }
  if (fd < 0) kill(pid, SIGKILL);
  ASSERT_GE(fd, 0) << slurp(err);
  RspClient client(fd);
  EXPECT_EQ(client.request("?"), "T05thread:1;");
  Simulator sim;
  sim.load(program("debug"));
  const uint32_t arm = sim.symbol("arm_work").addr;
  EXPECT_EQ(client.request("Z0," + hex32(arm) + ",4"), "OK");
  for (int turn = 0; turn < 3; ++turn) EXPECT_EQ(client.request("c"), "T05thread:1;");
  EXPECT_EQ(word_of(client.request("pf")), arm);
  client.send_only("k");
  EXPECT_EQ(wait_status(pid), 0);
  const std::string log = slurp(err);
  EXPECT_NE(log.find("waiting for GDB on 127.0.0.1:" + std::to_string(port)), std::string::npos) << log;
  EXPECT_EQ(slurp(out), "turns = 2\n") << "after the third arrival at arm_work";
}

// --gdb 0: the port from the port line (also with --quiet); GDB hanging up
// while the firmware runs ends the session with status 0 and the summary.
TEST(Sam7simGdbCommand, PicksAPortAndEndsAtAHangUpWhileRunning) {
  const std::string out = temp_path("out0"), err = temp_path("err0");
  const pid_t pid = spawn({"--gdb", "0", "--quiet", "--summary", program("debug")}, out, err);
  ASSERT_GT(pid, 0);
  unsigned port = 0;
  for (int attempt = 0; attempt < 500 && port == 0; ++attempt) {
    std::sscanf(slurp(err).c_str(), "sam7sim: gdb port %u", &port);
    if (port == 0) usleep(10'000);
  }
  if (port == 0) kill(pid, SIGKILL);
  ASSERT_NE(port, 0u) << slurp(err);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  {
    RspClient client(fd);
    client.send_raw(RspClient::frame("c"));
    EXPECT_EQ(client.get(), '+');
    usleep(50'000);  // running
  }  // hangs up
  EXPECT_EQ(wait_status(pid), 0) << slurp(err);
  EXPECT_NE(slurp(err).find("sam7sim summary"), std::string::npos) << slurp(err);
}

TEST(Sam7simGdbCommand, RefusesAPortInUse) {
  uint16_t port = 0;
  const int held = bound_socket(port);
  ASSERT_GE(held, 0);
  ASSERT_EQ(listen(held, 1), 0);
  const std::string out = temp_path("out"), err = temp_path("err");
  EXPECT_EQ(wait_status(spawn({"--gdb", std::to_string(port), program("debug")}, out, err)), 2);
  EXPECT_NE(slurp(err).find("cannot listen on 127.0.0.1:" + std::to_string(port)), std::string::npos)
      << slurp(err);
  ::close(held);
}

}  // namespace
}  // namespace sam7sim
