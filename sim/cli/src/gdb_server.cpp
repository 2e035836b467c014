/*
 * Lets GDB debug the simulated chip by speaking the remote serial protocol over a loopback TCP
 * socket. A caller gets a socket from gdb_listen and hands it to accept_and_serve, which runs one
 * session in serve: bytes gather in in_, take_packet cuts packets out of them, handle turns each
 * into a reply, and send_packet frames it. Setting end_ finishes the session. Continue and step
 * run the simulator inside resume, which also reads the socket between slices. After a watchpoint
 * stop, hit_ and rewound_pc_ carry the stop from on_watch into the reply and the registers
 * reported next.
 */
#include <sam7sim/cli/gdb_server.h>

#include <sam7sim/cpu/bus.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <vector>

#include <sam7sim/chip/text.h>
#include <sam7sim/cli/summary.h>

namespace sam7sim {
namespace {

// The register numbers GDB uses for an ARM target: r0-r15, then (after the
// old FPA registers, which this core does not have) cpsr.
constexpr unsigned kCpsrRegister = 25;
// A whole register block is 17 * 8 = 136 hex digits. The cpsr sits at place 16 in it although its
// register number is 25, so code that indexes the block has to map the number first.
constexpr unsigned kRegisterCount = 17;  // in g/G: r0-r15, cpsr
// Instructions per slice of a continue: between slices the socket is looked
// at for an interrupt request.
constexpr uint64_t kSliceInstructions = 200'000;
// The largest packet we accept and send (payload; PacketSize in qSupported).
constexpr size_t kPacketSize = 4096;
// Memory goes out as two hex digits a byte, so this is (4096 - 16) / 2 = 2040 bytes, with 16
// characters to spare. read_memory cuts longer requests down to it.
constexpr uint32_t kMaxMemoryTransfer = (kPacketSize - 16) / 2;

// The order here must match the order of words in the g and G blocks. A register without a regnum
// takes the number after the one before it, so r0 starts at 0, pc becomes 15, and cpsr has to name
// 25, the value of kCpsrRegister.
constexpr char kTargetXml[] = R"(<?xml version="1.0"?>
<!DOCTYPE target SYSTEM "gdb-target.dtd">
<target version="1.0">
  <architecture>arm</architecture>
  <feature name="org.gnu.gdb.arm.core">
    <reg name="r0" bitsize="32" regnum="0" type="uint32"/>
    <reg name="r1" bitsize="32" type="uint32"/>
    <reg name="r2" bitsize="32" type="uint32"/>
    <reg name="r3" bitsize="32" type="uint32"/>
    <reg name="r4" bitsize="32" type="uint32"/>
    <reg name="r5" bitsize="32" type="uint32"/>
    <reg name="r6" bitsize="32" type="uint32"/>
    <reg name="r7" bitsize="32" type="uint32"/>
    <reg name="r8" bitsize="32" type="uint32"/>
    <reg name="r9" bitsize="32" type="uint32"/>
    <reg name="r10" bitsize="32" type="uint32"/>
    <reg name="r11" bitsize="32" type="uint32"/>
    <reg name="r12" bitsize="32" type="uint32"/>
    <reg name="sp" bitsize="32" type="data_ptr"/>
    <reg name="lr" bitsize="32"/>
    <reg name="pc" bitsize="32" type="code_ptr"/>
    <reg name="cpsr" bitsize="32" regnum="25"/>
  </feature>
</target>
)";

constexpr char kHex[] = "0123456789abcdef";

// Gives -1 for anything that is not a hex digit; callers test both digits of a pair before they
// shift and combine them.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_hex_byte(std::string& out, uint8_t b) {
  out += kHex[b >> 4];
  out += kHex[b & 15];
}

// Without leading zeros, as thread ids and addresses in stop replies are written; register values
// need the fixed width of append_word instead. Eight digits and the terminator fit the buffer.
std::string hex_text(uint32_t v) {
  char buf[12];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

std::string hex_encode(std::string_view text) {
  std::string out;
  for (char c : text) append_hex_byte(out, static_cast<uint8_t>(c));
  return out;
}

// A register as GDB sends and wants it: target byte order (little-endian).
void append_word(std::string& out, uint32_t v) {
  // Lowest byte first, each byte with its high digit first: 0x12345678 goes out as "78563412".
  for (int i = 0; i < 4; ++i) append_hex_byte(out, static_cast<uint8_t>(v >> (8 * i)));
}

// The reverse of append_word, for exactly eight digits. The last pair is the top byte, so the loop
// starts there and shifts down to the first. On failure v may already have been changed, so
// callers must not use it.
bool parse_word(std::string_view hex, uint32_t& v) {
  if (hex.size() != 8) return false;
  v = 0;
  for (int i = 3; i >= 0; --i) {
    const int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    v = v << 8 | static_cast<uint32_t>(hi << 4 | lo);
  }
  return true;
}

// A hexadecimal number (addresses, lengths, register numbers) filling `text`.
bool parse_number(std::string_view text, uint32_t& v) {
  // Eight digits are the most that fit 32 bits. from_chars takes neither a sign nor a 0x prefix
  // here, and the check of `end` refuses trailing characters.
  if (text.empty() || text.size() > 8) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

// "ADDR,LENGTH" followed by `terminator` or the end.
bool parse_range(std::string_view args, uint32_t& addr, uint32_t& length, std::string_view* rest = nullptr) {
  const size_t comma = args.find(',');
  if (comma == std::string_view::npos) return false;
  // Looked for only behind the comma, and the first one ends the length. Binary data after it may
  // hold more colons or commas without confusing the parse.
  const size_t colon = args.find(':', comma);
  const std::string_view len = args.substr(comma + 1, colon == std::string_view::npos ? colon : colon - comma - 1);
  if (!parse_number(args.substr(0, comma), addr) || !parse_number(len, length)) return false;
  // A caller that passes `rest` needs data after a colon, as in M and X; for the others a colon
  // makes the request malformed.
  if (rest != nullptr) {
    if (colon == std::string_view::npos) return false;
    *rest = args.substr(colon + 1);
  } else if (colon != std::string_view::npos) {
    return false;
  }
  // Summed in 64 bits so that a range may end exactly at the top of memory: FFFFFFFF,1 passes and
  // FFFFFFFF,2 does not. Loops over addr + i therefore cannot wrap around.
  return addr + static_cast<uint64_t>(length) <= (uint64_t{1} << 32);
}

}  // namespace

// On success the caller owns the returned descriptor. On failure the result is -1, `error` holds
// one line of text, and no descriptor is left open.
int gdb_listen(uint16_t port, std::string& error, uint16_t* bound) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("cannot create a socket: ") + std::strerror(errno);
    return -1;
  }
  // Lets a new run take the port again while connections of an earlier one still linger in
  // TIME_WAIT.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  // Bound to the loopback address, so GDB has to connect from the same machine.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    // The text is built before close, which may change errno.
    error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  // With port 0 the system picks a free port, and getsockname is the way to learn which. If that
  // call fails, the requested number is reported.
  if (bound != nullptr) *bound = ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 ? ntohs(a.sin_port) : port;
  return fd;
}

GdbServer::GdbServer(Simulator& sim) : sim_(sim) {}

// The bus holds raw pointers to this server's watchpoints, so they are taken off it before they
// are freed. The simulator must therefore outlive the server.
GdbServer::~GdbServer() { clear_watchpoints(); }

// Both limits are compared with the simulator's running totals, not counted from the start of a
// session or of a continue. UINT64_MAX as the time means no time limit.
void GdbServer::set_run_limit(uint64_t until_ps, uint64_t instructions) {
  until_ps_ = until_ps;
  max_instructions_ = instructions;
}

void GdbServer::set_messages(MessageFn fn, void* ctx) {
  message_fn_ = fn;
  message_ctx_ = ctx;
}

// A registered function gets the bare text and decides how to show it; the program name is added
// only on the way to stderr.
void GdbServer::message(bool error, const std::string& text) {
  if (message_fn_ != nullptr) {
    message_fn_(message_ctx_, error, text);
    return;
  }
  std::fprintf(stderr, "sam7sim: %s\n", text.c_str());
}

// Waits for a connection, serves it to its end and returns why it ended. The listening socket
// stays open and belongs to the caller, who can call again for another session. On kFailed the
// reason is in error_, at least for failures of the waiting and accepting done here.
GdbServer::End GdbServer::accept_and_serve(int listen_fd) {
  for (;;) {
    if (quit()) return End::kQuit;
    pollfd p{listen_fd, POLLIN, 0};
    // The wait is cut into 200 ms pieces so that quit() is asked regularly even if GDB never
    // connects.
    const int n = ::poll(&p, 1, 200);
    if (n < 0 && errno != EINTR) {
      error_ = std::string("waiting for GDB: ") + std::strerror(errno);
      return End::kFailed;
    }
    if (n <= 0) continue;
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A connection that was given up before it could be accepted, or a signal, is no failure:
      // wait for the next one.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      error_ = std::string("accepting GDB's connection: ") + std::strerror(errno);
      return End::kFailed;
    }
    // Acknowledgements and replies are small writes that must go out at once.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const End end = serve(fd);
    ::close(fd);
    return end;
  }
}

// Sets up the state of the connection afresh, with acknowledgements on as the protocol demands at
// the start. exited_ and last_stop_ are left alone, since they describe the firmware and not the
// connection.
GdbServer::End GdbServer::serve(int fd) {
  fd_ = fd;
  hung_up_ = false;
  in_.clear();
  ack_ = true;
  stop_acks_ = false;
  end_.reset();
  std::string packet;
  while (!end_) {
    switch (next_packet(packet)) {
      case Input::kPacket: {
        const std::optional<std::string> reply = handle(packet);
        // A session that ended while the firmware ran (GDB hung up or
        // killed it) has no one to answer.
        const bool over = end_ && *end_ != End::kDetached;
        // A detach is the one ending that is still answered, so its "OK" goes out before the loop
        // sees end_ and stops.
        if (reply && !over && !send_packet(*reply)) end_ = failure();
        // Done only after the reply to QStartNoAckMode is sent. Its request was already
        // acknowledged by take_packet, and the '+' GDB returns for the reply is dropped there as a
        // byte outside a packet.
        if (stop_acks_) ack_ = stop_acks_ = false;
        break;
      }
      case Input::kInterrupt: break;  // nothing runs: nothing to interrupt
      case Input::kClosed: end_ = End::kDisconnected; break;
      case Input::kQuit: end_ = End::kQuit; break;
      case Input::kFailed: end_ = failure(); break;
    }
  }
  // From here nobody listens to stops. A watch left on the bus would still call on_watch and halt
  // a later run of the simulator.
  fd_ = -1;
  clear_watchpoints();
  rewound_pc_.reset();
  return *end_;
}

// ------------------------------------------------------------ the wire

GdbServer::Input GdbServer::fill(int timeout_ms) {
  // Reads what has arrived, once, into in_. kPacket from here means only "carry on": bytes may
  // have been added, or the time may have run out. Callers have to ask take_packet whether a
  // packet is complete. A timeout of 0 merely looks, which is what resume needs between slices.
  pollfd p{fd_, POLLIN, 0};
  const int n = ::poll(&p, 1, timeout_ms);
  if (n < 0 && errno != EINTR) {
    error_ = std::string("connection to GDB: ") + std::strerror(errno);
    return Input::kFailed;
  }
  // quit() is asked only when nothing can be read, so bytes already waiting are taken in first.
  if (n <= 0) return quit() ? Input::kQuit : Input::kPacket;
  char buf[4096];
  const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
  if (got == 0) return Input::kClosed;
  if (got < 0) {
    if (errno == EINTR || errno == EAGAIN) return Input::kPacket;
    if (errno == ECONNRESET) return Input::kClosed;  // GDB went away with data unread: a hang-up
    error_ = std::string("connection to GDB: ") + std::strerror(errno);
    return Input::kFailed;
  }
  in_.append(buf, static_cast<size_t>(got));
  return Input::kPacket;
}

// The next well-formed packet. Acknowledgements are consumed ('-' resends
// the last packet), a packet with a bad checksum is refused with '-', and a
// 0x03 between packets is reported as an interrupt request. A '$' always
// starts a packet: what came before it unfinished is dropped (a raw '$'
// never occurs inside a packet, whose payload escapes it).
std::optional<GdbServer::Input> GdbServer::take_packet(std::string& packet) {
  // Works on the buffer alone and returns nothing when it needs more bytes, leaving an unfinished
  // packet in in_ for the next call. Each round consumes something or returns, so the loop ends.
  for (;;) {
    while (!in_.empty() && in_[0] != '$') {
      const char c = in_[0];
      in_.erase(0, 1);
      if (c == '\x03') return Input::kInterrupt;
      if (c == '-' && ack_ && !last_sent_.empty() && !send_raw(last_sent_)) return Input::kFailed;
    }
    if (in_.empty()) return std::nullopt;
    const size_t hash = in_.find('#');
    const size_t restart = in_.find('$', 1);
    // in_[0] is a '$' here, so a second one before the '#' shows the first packet was cut off. In
    // "$m0$g#67" the '#' is at 5 and the second '$' at 3: "$m0" goes, and "$g#67" is parsed in the
    // next round.
    if (restart != std::string::npos && (hash == std::string::npos || restart < hash)) {
      // A packet cut short: an interrupt inside it was meant as one.
      const bool interrupt = in_.find('\x03') < restart;
      in_.erase(0, restart);
      if (interrupt) return Input::kInterrupt;
      continue;
    }
    // Two checksum digits must follow the '#'. Until they are there the packet stays in the
    // buffer, which is emptied if it grows past 2 * 4096 + 16 = 8208 bytes without completing one.
    if (hash == std::string::npos || in_.size() < hash + 3) {
      if (in_.size() > 2 * kPacketSize + 16) in_.clear();  // not the protocol
      return std::nullopt;
    }
    const std::string body = in_.substr(1, hash - 1);
    const int hi = hex_digit(in_[hash + 1]), lo = hex_digit(in_[hash + 2]);
    in_.erase(0, hash + 3);
    // The sum runs over the bytes as sent, before escapes are undone, and counts modulo 256. For
    // "$g#67" the body is the single byte 0x67, which matches.
    unsigned sum = 0;
    for (char c : body) sum += static_cast<unsigned char>(c);
    const bool good = hi >= 0 && lo >= 0 && (sum & 0xFF) == static_cast<unsigned>(hi << 4 | lo);
    // Without acknowledgements a bad packet is dropped silently. In both modes the loop then goes
    // on with whatever follows it in the buffer.
    if (ack_ && !send_raw(good ? "+" : "-")) return Input::kFailed;
    if (good) {
      packet = body;
      return Input::kPacket;
    }
  }
}

// The buffer is emptied before the socket is read again, so several packets that came in one read
// are answered in order and without a wait.
GdbServer::Input GdbServer::next_packet(std::string& packet) {
  for (;;) {
    if (const std::optional<Input> in = take_packet(packet)) return *in;
    const Input r = fill(200);
    if (r != Input::kPacket) return r;
  }
}

// send may take only part of the bytes, so the view shrinks until nothing is left. MSG_NOSIGNAL
// turns a closed connection into EPIPE, where SIGPIPE would by default end the whole process.
bool GdbServer::send_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      hung_up_ = errno == EPIPE || errno == ECONNRESET;  // GDB went away: a hang-up
      error_ = std::string("connection to GDB: ") + std::strerror(errno);
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Frames the payload as '$', body, '#', checksum. A special character becomes '}' and the
// character with bit 0x20 flipped, so '#' (0x23) goes out as '}' 0x03. '*' is among them because
// it marks run-length encoding in replies. The checksum covers the escaped form.
bool GdbServer::send_packet(std::string_view payload) {
  std::string p = "$";
  unsigned sum = 0;
  for (char c : payload) {
    if (c == '$' || c == '#' || c == '}' || c == '*') {
      p += '}';
      sum += '}';
      c = static_cast<char>(c ^ 0x20);
    }
    p += c;
    sum += static_cast<unsigned char>(c);
  }
  p += '#';
  append_hex_byte(p, static_cast<uint8_t>(sum));
  // Kept in its framed form, so that a '-' from GDB can be answered by sending the same bytes
  // again.
  last_sent_ = p;
  return send_raw(p);
}

// ------------------------------------------------------------ commands

std::optional<std::string> GdbServer::handle(const std::string& packet) {
  // An empty reply tells GDB that a command is not supported, and it then tries another way. No
  // reply at all, nullopt, is for cases where nothing may be sent.
  if (packet.empty()) return "";
  const std::string_view args = std::string_view(packet).substr(1);
  switch (packet[0]) {
    // An exit or a watchpoint stop is repeated word for word; the search also finds "rwatch:" and
    // "awatch:". Other stops are rebuilt from the signal, so they name the thread that is current
    // now.
    case '?': return exited_ || last_stop_.find("watch:") != std::string::npos ? last_stop_ : stop_text(last_signal_);
    case 'g': return read_registers();
    case 'G': return write_registers(args);
    case 'p': return read_register(args);
    case 'P': return write_register(args);
    case 'm': return read_memory(args);
    case 'M': return write_memory(args, false);
    case 'X': return write_memory(args, true);
    case 'c':
    case 's': {
      uint32_t addr;
      // An address moves the pc before the run. The pc remembered from a watchpoint stop no longer
      // counts then, and dropping it keeps resume from ending the step without executing anything.
      if (!args.empty()) {
        if (!parse_number(args, addr)) return "E01";
        rewound_pc_.reset();
        sim_.cpu().set_pc(addr);
      }
      return resume(packet[0] == 's');
    }
    case 'Z':
    case 'z': {
      const bool insert = packet[0] == 'Z';
      // Types 2 to 4 are watchpoints. The type digit stays at the front of args, and both
      // functions skip it themselves.
      if (!args.empty() && args[0] >= '2' && args[0] <= '4') return watchpoint(args[0], args, insert);
      return breakpoint(args, insert);
    }
    case 'H': return select_thread(args);
    case 'T': return thread_alive(args);
    case 'k': end_ = End::kKilled; return std::nullopt;
    case 'D': end_ = End::kDetached; return "OK";
    case 'q':
    case 'Q':
    case 'v': return query(packet);
    default: return "";
  }
}

std::string GdbServer::query(const std::string& packet) {
  const std::string_view p = packet;
  if (p.starts_with("qSupported")) {
    // 4096 is announced as "1000".
    char size[16];  // in hex, as the protocol gives sizes
    std::snprintf(size, sizeof size, "%zx", kPacketSize);
    return "PacketSize=" + std::string(size) + ";qXfer:features:read+;QStartNoAckMode+";
  }
  if (p == "QStartNoAckMode") {
    stop_acks_ = true;  // after this reply, which GDB still acknowledges
    return "OK";
  }
  // "1" says the target was already there, so on quitting GDB detaches from it instead of killing
  // it.
  if (p == "qAttached" || p.starts_with("qAttached:")) return "1";
  // GDB offers to look up symbols; "OK" says none are wanted.
  if (p == "qSymbol::") return "OK";
  if (p.starts_with("vKill")) {
    end_ = End::kKilled;
    return "OK";
  }
  if (p == "qC") return "QC" + hex_text(current_thread_id());
  // All ids go into this one answer, so the follow-up qsThreadInfo has nothing left to give and
  // just ends the list.
  if (p == "qfThreadInfo") {
    std::string out = "m";
    for (const Thread& t : threads()) out += (out.size() > 1 ? "," : "") + hex_text(t.id);
    return out;
  }
  if (p == "qsThreadInfo") return "l";
  constexpr std::string_view kExtra = "qThreadExtraInfo,";
  if (p.starts_with(kExtra)) {
    uint32_t id;
    if (!parse_number(p.substr(kExtra.size()), id)) return "E01";
    for (const Thread& t : threads())
      if (t.id == id) return hex_encode(thread_info(t));
    return "E01";
  }
  constexpr std::string_view kRcmd = "qRcmd,";
  if (p.starts_with(kRcmd)) return monitor(p.substr(kRcmd.size()));
  constexpr std::string_view kXfer = "qXfer:features:read:";
  if (p.starts_with(kXfer)) {
    const std::string_view rest = p.substr(kXfer.size());
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos || rest.substr(0, colon) != "target.xml") return "E00";
    uint32_t offset, length;
    if (!parse_range(rest.substr(colon + 1), offset, length)) return "E01";
    const std::string_view xml = kTargetXml;
    if (offset >= xml.size()) return "l";
    // At most 2048 bytes a piece, so that the reply stays near the packet size even if every byte
    // had to be escaped. The prefix 'm' makes GDB ask for more, 'l' marks the last piece.
    const std::string_view part = xml.substr(offset, std::min<size_t>(length, kPacketSize / 2));
    return (offset + part.size() < xml.size() ? "m" : "l") + std::string(part);
  }
  return "";  // not supported (vCont? included: GDB then uses c and s)
}

// ------------------------------------------------------------ monitor

namespace {

constexpr char kMonitorHelp[] =
    "monitor commands of sam7sim:\n"
    "  help     this list\n"
    "  tasks    the kernel's tasks: thread, priority, name, state, stack\n"
    "  stacks   deepest stack use of each task and processor mode, CPU time\n"
    "           share and switches into each task (needs sam7sim --stack-watch)\n"
    "  time     simulated time, MCK cycles, instructions, the kernel's ticks\n"
    "  reset    power-on reset of the chip (memory is kept, breakpoints stay)\n"
    "  aic      the interrupt controller: enabled, pending, active sources\n"
    "  pit      the periodic interval timer\n"
    "  pio      the PIO controller's pins\n";

// Names the set bits from the lowest up: 0x28 gives "3 5".
std::string bits_list(uint32_t v) {
  if (v == 0) return "none";
  std::string s;
  for (unsigned b = 0; b < 32; ++b)
    if ((v >> b & 1) != 0) s += (s.empty() ? "" : " ") + std::to_string(b);
  return s;
}

}  // namespace

// The command arrives as hex digits and its output goes back the same way, as one reply. Spaces
// around the command and newlines at its end are dropped, and an empty command shows the help.
std::string GdbServer::monitor(std::string_view hex_command) {
  std::string cmd;
  if (hex_command.size() % 2 != 0) return "E01";
  for (size_t i = 0; i < hex_command.size(); i += 2) {
    const int hi = hex_digit(hex_command[i]), lo = hex_digit(hex_command[i + 1]);
    if (hi < 0 || lo < 0) return "E01";
    cmd += static_cast<char>(hi << 4 | lo);
  }
  while (!cmd.empty() && (cmd.back() == ' ' || cmd.back() == '\n')) cmd.pop_back();
  while (!cmd.empty() && cmd.front() == ' ') cmd.erase(0, 1);
  std::string out;
  if (cmd == "help" || cmd.empty()) {
    out = kMonitorHelp;
  } else if (cmd == "tasks") {
    out = task_table(sim_);
  } else if (cmd == "stacks") {
    out = sim_.stack_watch() != nullptr ? stack_table(sim_)
                                        : "the stack watch is off: start sam7sim with --stack-watch\n";
  } else if (cmd == "time") {
    out = "simulated time " + format_time(sim_.now_ps()) + format(", %" PRIu64 " MCK cycles, %" PRIu64 " instructions",
                                                                  sim_.cycles(), sim_.instructions());
    if (const KernelView* k = sim_.kernel()) out += format(", OSTime %u ticks", k->time(sim_.machine().bus()));
    out += "\n";
  } else if (cmd == "reset") {
    // The stop state has to follow the reset. Clearing exited_ lets resume run again after an
    // exit, and the remembered pc belongs to an instruction from before the reset.
    sim_.machine().reset();
    exited_ = false;
    rewound_pc_.reset();
    last_signal_ = "05";
    last_stop_ = "T05";
    if (sim_.stack_watch() != nullptr) sim_.set_stack_watch(true);
    out = "the chip is reset (power-on); the core is at the reset vector\n";
  } else if (cmd == "aic") {
    const uint32_t imr = sim_.peripheral("AIC_IMR"), ipr = sim_.peripheral("AIC_IPR");
    out = "AIC  IMR 0x" + format("%08X", imr) + "  enabled sources: " + bits_list(imr) + "\n";
    out += "     IPR 0x" + format("%08X", ipr) + "  pending sources: " + bits_list(ipr) + "\n";
    out += format("     ISR %u (current source), CISR nIRQ %u nFIQ %u, FFSR 0x%08X, DCR 0x%X\n", sim_.peripheral("AIC_ISR"),
                  sim_.peripheral("AIC_CISR") >> 1 & 1, sim_.peripheral("AIC_CISR") & 1, sim_.peripheral("AIC_FFSR"),
                  sim_.peripheral("AIC_DCR"));
    for (unsigned n = 0; n < 32; ++n) {
      if ((imr >> n & 1) == 0) continue;
      const uint32_t smr = sim_.peripheral("AIC_SMR" + std::to_string(n));
      // Indexed by bits 5 and 6 of the mode register; the low three bits are the priority. An SMR
      // of 0x65 prints as priority 5, "edge, rising". Both level entries read the same.
      static const char* const types[] = {"level, high", "edge, falling", "level, high", "edge, rising"};
      out += format("     source %2u: priority %u, %s, handler 0x%08X\n", n, smr & 7, types[smr >> 5 & 3],
                    sim_.peripheral("AIC_SVR" + std::to_string(n)));
    }
  } else if (cmd == "pit") {
    // PIIR shows the same fields as PIVR, but on this chip reading PIVR also clears the period
    // count and the interrupt, which a debugger must not do. 0x00300010 reads as 3 periods and a
    // counter of 16.
    const uint32_t mr = sim_.peripheral("PIT_MR"), sr = sim_.peripheral("PIT_SR"), piir = sim_.peripheral("PIT_PIIR");
    out = format("PIT  MR 0x%08X: period %u + 1, %s, interrupt %s\n", mr, mr & 0xFFFFF,
                 (mr >> 24 & 1) != 0 ? "counting" : "stopped", (mr >> 25 & 1) != 0 ? "enabled" : "disabled");
    out += format("     SR PITS %u; PIIR 0x%08X: %u periods since the last read of PIVR, counter %u\n", sr & 1, piir,
                  piir >> 20, piir & 0xFFFFF);
  } else if (cmd == "pio") {
    const uint32_t psr = sim_.peripheral("PIO_PSR"), osr = sim_.peripheral("PIO_OSR");
    out = format("PIO  PSR 0x%08X (PIO-controlled), OSR 0x%08X (outputs)\n", psr, osr);
    out += format("     ODSR 0x%08X (driven), PDSR 0x%08X (levels), IMR 0x%08X (change interrupts)\n",
                  sim_.peripheral("PIO_ODSR"), sim_.peripheral("PIO_PDSR"), sim_.peripheral("PIO_IMR"));
    // Bit n stands for pin PAn and is printed as LED n + 1, so 0x5 gives "LED1 (PA0) LED3 (PA2)".
    const uint32_t lit = sim_.leds_lit();
    out += "     LEDs lit:";
    for (unsigned led = 0; led < 4; ++led)
      if ((lit >> led & 1) != 0) out += format(" LED%u (PA%u)", led + 1, led);
    out += lit == 0 ? " none\n" : "\n";
  } else {
    out = "unknown monitor command '" + cmd + "'; 'monitor help' lists them\n";
  }
  return hex_encode(out);
}

// ------------------------------------------------------------ threads

std::vector<GdbServer::Thread> GdbServer::threads() {
  // Without a kernel the firmware is one thread with id 1. With one, each task gets its priority +
  // 1 as id, because 0 means "any thread" in the protocol. Until the kernel runs, kBootThread
  // stands for the code on the core. A live thread is the one whose registers are in the core and
  // not in a saved frame.
  std::vector<Thread> out;
  const KernelView* k = sim_.kernel();
  if (k == nullptr) {
    out.push_back({1, true, {}});
    return out;
  }
  const Bus& bus = sim_.machine().bus();
  const bool running = k->running(bus);
  if (!running) out.push_back({kBootThread, true, {}});
  std::vector<TaskInfo> tasks = k->tasks(bus);
  // By priority, the order GDB numbers them in.
  std::sort(tasks.begin(), tasks.end(), [](const TaskInfo& a, const TaskInfo& b) { return a.prio < b.prio; });
  for (TaskInfo& t : tasks) {
    const bool live = running && t.current;
    // The members of a braced list are initialised from left to right, so the priority is read
    // before the task is moved from.
    out.push_back({static_cast<uint32_t>(t.prio) + 1, live, std::move(t)});
  }
  return out;
}

// Must number threads exactly as threads() does, since GDB matches the id in a stop reply against
// that list.
uint32_t GdbServer::current_thread_id() {
  const KernelView* k = sim_.kernel();
  if (k == nullptr) return 1;
  const Bus& bus = sim_.machine().bus();
  if (!k->running(bus)) return kBootThread;
  const uint32_t tcb = k->current_tcb(bus);
  return tcb == 0 ? kBootThread : static_cast<uint32_t>(k->task_at(bus, tcb).prio) + 1;
}

// Tells the register commands where to look: a task means its saved frame, nullopt means the core.
// The core is also used if the chosen thread is the live one.
std::optional<TaskInfo> GdbServer::selected_task() {
  if (general_thread_ == 0) return std::nullopt;
  for (Thread& t : threads())
    if (t.id == general_thread_) return t.live ? std::nullopt : std::optional<TaskInfo>(std::move(t.task));
  return std::nullopt;  // gone: the core's
}

// Hg (registers) and Hc (running; the core runs whatever the kernel picks).
std::string GdbServer::select_thread(std::string_view args) {
  if (args.empty() || (args[0] != 'g' && args[0] != 'c')) return "E01";
  const std::string_view id_text = args.substr(1);
  uint32_t id = 0;
  // "-1" (all threads) and 0 (any thread) both leave id at 0, which selects the core's registers.
  // Other ids must exist now.
  if (id_text != "-1" && !parse_number(id_text, id)) return "E01";
  if (id != 0) {
    const std::vector<Thread> all = threads();
    if (std::none_of(all.begin(), all.end(), [&](const Thread& t) { return t.id == id; })) return "E01";
  }
  // For 'c' the id is checked but not kept.
  if (args[0] == 'g') general_thread_ = id;
  return "OK";
}

std::string GdbServer::thread_alive(std::string_view args) {
  uint32_t id;
  if (!parse_number(args, id)) return "E01";
  for (const Thread& t : threads())
    if (t.id == id) return "OK";
  return "E01";
}

std::string GdbServer::thread_info(const Thread& t) {
  const KernelView* k = sim_.kernel();
  if (k == nullptr) return "the firmware";
  if (t.id == kBootThread) return "main, before the kernel runs";
  const bool running = k->running(sim_.machine().bus());
  return t.task.label() + ", prio " + std::to_string(t.task.prio) + ", " + t.task.state_text(running);
}

// ------------------------------------------------------------ registers

std::string GdbServer::read_registers() {
  std::string out;
  if (const std::optional<TaskInfo> t = selected_task()) {
    uint32_t r[16], cpsr;
    // 'x' in place of digits tells GDB that a value is not available, here for all 136 of them.
    if (!t->saved_registers(r, cpsr)) return std::string(8 * kRegisterCount, 'x');
    for (unsigned n = 0; n < 16; ++n) append_word(out, r[n]);
    append_word(out, cpsr);
    return out;
  }
  Cpu& c = sim_.cpu();
  for (unsigned n = 0; n < 15; ++n) append_word(out, c.reg(n));
  // After a watchpoint stop the core is already past the instruction that made the access; GDB is
  // shown the address of that instruction instead.
  append_word(out, rewound_pc_.value_or(c.reg(15)));
  append_word(out, c.cpsr());
  return out;
}

// A register of a task that is not running lives in its saved frame.
std::string GdbServer::write_frame_word(const TaskInfo& t, unsigned reg, uint32_t value) {
  unsigned word;
  // The frame is an array of words that starts at the saved stack pointer, with r0 in word 1, so
  // r3 is word 4, at stack_ptr + 16. lr and pc are at the words of their own numbers, which puts
  // lr at stack_ptr + 56.
  if (reg < 13) {
    word = 1 + reg;
  } else if (reg == 14 || reg == 15) {
    word = reg;
  } else if (reg == kCpsrRegister) {
    word = kTaskFrameCpsr;
  } else {
    return "E01";  // its SP is where the frame is
  }
  if (!t.frame_valid) return "E01";
  return sim_.machine().bus().poke(t.stack_ptr + 4 * word, 4, value) ? "OK" : "E01";
}

std::string GdbServer::write_registers(std::string_view hex) {
  if (hex.size() != 8 * kRegisterCount) return "E01";
  uint32_t v[kRegisterCount];
  for (unsigned n = 0; n < kRegisterCount; ++n)
    if (!parse_word(hex.substr(8 * n, 8), v[n])) return "E01";
  if (const std::optional<TaskInfo> t = selected_task()) {
    uint32_t r[16], cpsr;
    // Everything is checked before the first word is written. A changed sp is refused because the
    // frame's place is fixed by it, and so is a cpsr whose mode bits name no mode.
    if (!t->saved_registers(r, cpsr) || v[13] != r[13] || !is_valid_mode(v[16] & kPsrModeMask)) return "E01";
    for (unsigned n = 0; n < 16; ++n)
      if (n != 13) write_frame_word(*t, n, v[n]);
    write_frame_word(*t, kCpsrRegister, v[16]);
    return "OK";
  }
  Cpu& c = sim_.cpu();
  // The cpsr also goes first because on ARM the mode decides which r13 and r14 are meant by the
  // writes that follow.
  if (!c.set_cpsr(v[16])) return "E01";  // not a mode the core has: nothing written
  for (unsigned n = 0; n < 16; ++n) c.set_reg(n, v[n]);
  rewound_pc_.reset();
  return "OK";
}

std::string GdbServer::read_register(std::string_view args) {
  uint32_t n;
  if (!parse_number(args, n)) return "E01";
  if (n >= 16 && n != kCpsrRegister) return "E01";
  // Cut out of the full block, so p and g agree, including the pc shown after a watchpoint stop.
  // The cpsr, number 25, is found at slot 16, digit 128.
  const std::string all = read_registers();
  return all.substr(8 * (n < 16 ? n : 16), 8);
}

std::string GdbServer::write_register(std::string_view args) {
  const size_t eq = args.find('=');
  uint32_t n, v;
  if (eq == std::string_view::npos || !parse_number(args.substr(0, eq), n) || !parse_word(args.substr(eq + 1), v))
    return "E01";
  if (const std::optional<TaskInfo> t = selected_task()) return write_frame_word(*t, n, v);
  if (n < 16) {
    sim_.cpu().set_reg(n, v);
    rewound_pc_.reset();
    return "OK";
  }
  if (n == kCpsrRegister && sim_.cpu().set_cpsr(v)) return "OK";
  return "E01";
}

// Flash and SRAM as mapped, and the peripherals' registers as a side-effect-
// free read of the word that holds the byte.
bool GdbServer::peek_byte(uint32_t addr, uint8_t& value) {
  uint32_t v;
  if (sim_.machine().bus().peek(addr, 1, v)) {
    value = static_cast<uint8_t>(v);
    return true;
  }
  // Below the peripherals there is nothing else to ask. Above, the register is read as a whole
  // word and the byte shifted out: for 0xFFFFF001 that is bits 8 to 15 of the word at 0xFFFFF000.
  if (addr < kPeripheralBase) return false;
  const std::optional<uint32_t> word = sim_.machine().peek_register(addr & ~3u);
  if (!word) return false;
  value = static_cast<uint8_t>(*word >> (8 * (addr & 3)));
  return true;
}

// The bytes up to the first that cannot be read; E01 if that is the first.
std::string GdbServer::read_memory(std::string_view args) {
  uint32_t addr, length;
  if (!parse_range(args, addr, length)) return "E01";
  // A reply shorter than the request is allowed in the protocol, so a long read is cut here and
  // not refused.
  length = std::min(length, kMaxMemoryTransfer);
  std::string out;
  for (uint32_t i = 0; i < length; ++i) {
    uint8_t b;
    if (!peek_byte(addr + i, b)) break;
    append_hex_byte(out, b);
  }
  return out.empty() && length != 0 ? "E01" : out;
}

// All or nothing: every byte must be in flash or SRAM, or the write must be
// one aligned word onto a peripheral register.
std::string GdbServer::write_memory(std::string_view args, bool binary) {
  uint32_t addr, length;
  std::string_view data;
  if (!parse_range(args, addr, length, &data)) return "E01";
  std::vector<uint8_t> bytes;
  if (binary) {
    for (size_t i = 0; i < data.size(); ++i) {
      char c = data[i];
      // Undoes the escape of binary data: '}' 0x03 stands for '#'. take_packet leaves the escapes
      // in place, so they have to be resolved here, before the bytes are counted against the
      // length.
      if (c == '}' && i + 1 < data.size()) c = static_cast<char>(data[++i] ^ 0x20);
      bytes.push_back(static_cast<uint8_t>(c));
    }
  } else {
    if (data.size() % 2 != 0) return "E01";
    for (size_t i = 0; i < data.size(); i += 2) {
      const int hi = hex_digit(data[i]), lo = hex_digit(data[i + 1]);
      if (hi < 0 || lo < 0) return "E01";
      bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
  }
  if (bytes.size() != length) return "E01";
  if (length == 0) return "OK";  // GDB probes for X with an empty write
  Machine& m = sim_.machine();
  Bus& bus = m.bus();
  // Peripherals take whole words, so the four bytes are joined, lowest address first, and written
  // once. Single byte writes would not be a register access.
  if (addr >= kPeripheralBase) {
    if (length != 4 || (addr & 3) != 0 || m.peripheral_at(addr) == nullptr) return "E01";
    m.write_register(addr, static_cast<uint32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | bytes[3] << 24));
    return "OK";
  }
  uint32_t ignored;
  // The check has a loop of its own because the write loop cannot be undone once it has started.
  for (uint32_t i = 0; i < length; ++i)
    if (!bus.peek(addr + i, 1, ignored)) return "E01";
  for (uint32_t i = 0; i < length; ++i) bus.poke(addr + i, 1, bytes[i]);
  return "OK";
}

std::string GdbServer::breakpoint(std::string_view args, bool insert) {
  // type,addr,kind: software (0) and hardware (1) breakpoints are the same
  // here.
  if (args.size() < 2 || (args[0] != '0' && args[0] != '1') || args[1] != ',') return "";
  // What follows the second comma, the kind, must be there but its value is not used. Removing a
  // breakpoint that was never set still answers "OK".
  const std::string_view rest = args.substr(2);
  const size_t comma = rest.find(',');
  uint32_t addr;
  if (comma == std::string_view::npos || !parse_number(rest.substr(0, comma), addr)) return "E01";
  Cpu& c = sim_.cpu();
  if (insert) return c.add_breakpoint(addr) ? "OK" : "E01";
  c.remove_breakpoint(addr);
  return "OK";
}

// Z2/Z3/Z4,ADDR,LENGTH: a watch on the bus for every access of that kind
// to [ADDR, ADDR+LENGTH).
std::string GdbServer::watchpoint(char type, std::string_view args, bool insert) {
  uint32_t addr, len;
  if (args.size() < 2 || args[1] != ',' || !parse_range(args.substr(2), addr, len) || len == 0) return "E01";
  // A removal has to repeat type, address and length exactly; an overlapping range does not match.
  // If nothing matches the answer is "OK" all the same, so GDB may repeat a removal.
  auto same = [&](const std::unique_ptr<Watchpoint>& w) { return w->type == type && w->addr == addr && w->len == len; };
  Bus& bus = sim_.machine().bus();
  if (!insert) {
    const auto it = std::find_if(watchpoints_.begin(), watchpoints_.end(), same);
    if (it != watchpoints_.end()) {
      bus.remove_watch((*it)->bus_id);
      watchpoints_.erase(it);
    }
    return "OK";
  }
  // Allocated on its own because the bus keeps its address as the context of on_watch. The vector
  // may move its pointers when it grows, but the object stays where it is.
  auto w = std::make_unique<Watchpoint>(Watchpoint{this, type, addr, len, 0});
  const uint8_t kinds = type == '2' ? Bus::kWatchWrite : type == '3' ? Bus::kWatchRead : Bus::kWatchAccess;
  w->bus_id = bus.add_watch(addr, len, kinds, &GdbServer::on_watch, w.get());
  // An id of 0 means the bus did not take the watch; the object is then freed on return and never
  // enters the list.
  if (w->bus_id == 0) return "E01";
  watchpoints_.push_back(std::move(w));
  return "OK";
}

// Called by the bus in the middle of an instruction. It only notes the hit and asks for a stop;
// the reply is made later by stop_reply, which tells a watchpoint from another stop by hit_ being
// set.
void GdbServer::on_watch(void* ctx, const Bus::MemoryAccess& a) {
  const auto* w = static_cast<const Watchpoint*>(ctx);
  GdbServer& self = *w->server;
  if (self.hit_) return;  // the first one the instruction hit
  // An access may begin below the watched range, and GDB looks for an address inside it. A word
  // access at 0x1000 that touches a watch at 0x1002 is reported as 0x1002.
  self.hit_ = {w->type, std::max(a.addr, w->addr)};
  self.hit_pc_ = self.sim_.cpu().current_pc();
  self.sim_.stop();
}

void GdbServer::clear_watchpoints() {
  Bus& bus = sim_.machine().bus();
  for (const auto& w : watchpoints_) bus.remove_watch(w->bus_id);
  watchpoints_.clear();
}

// ------------------------------------------------------------ running

std::optional<std::string> GdbServer::resume(bool step) {
  // After an exit or a reached run limit nothing runs until "monitor reset" clears the flag.
  if (exited_) return "E01";
  hit_.reset();
  // After the stop the registers GDB asks for are the stopping thread's,
  // as GDB assumes without saying so.
  general_thread_ = 0;
  if (rewound_pc_) {
    // GDB steps over the instruction of a watchpoint stop, which the core
    // has already executed: the step ends where the core is, and so does a
    // continue if GDB put its step breakpoint there.
    rewound_pc_.reset();
    if (step || sim_.cpu().has_breakpoint(sim_.cpu().pc())) return last_stop_ = stop_text("05");
  }
  if (step) {
    if (const auto over = limit_reached()) return *over;
    // One instruction and no time limit. Running out of that single instruction is the normal end
    // of a step, and stop_reply reports it as signal 05.
    return last_stop_ = stop_reply(sim_.run_for(kNoLimit, 1));
  }
  for (;;) {
    if (const auto over = limit_reached()) return *over;
    if (slice_fn_ != nullptr) slice_fn_(slice_ctx_);
    // The min keeps the subtraction from wrapping. With a limit of 500,000 and 450,000
    // instructions done, 50,000 are left and the slice is shortened to that.
    const uint64_t left = max_instructions_ - std::min(max_instructions_, sim_.instructions());
    // limit_reached has just found the present time to be below the limit, so this cannot wrap
    // either. It depends on that check coming first in each round.
    const uint64_t span = until_ps_ == UINT64_MAX ? kNoLimit : until_ps_ - sim_.now_ps();
    const RunOutcome r = sim_.run_for(span, std::min(left, kSliceInstructions));
    // Running out of a slice is no stop for GDB. The loop goes round, and limit_reached decides
    // there whether the real limit has been met.
    if (r.kind != RunOutcome::Kind::kInstructionLimit && r.kind != RunOutcome::Kind::kTimeLimit)
      return last_stop_ = stop_reply(r);
    // GDB may only send an interrupt request (or a kill) while the firmware runs.
    const Input in = fill(0);
    if (in == Input::kClosed || in == Input::kFailed || in == Input::kQuit) {
      // The connection is of no more use, so no stop reply is made; serve sees end_ and closes the
      // session.
      end_ = in == Input::kClosed ? End::kDisconnected : in == Input::kQuit ? End::kQuit : failure();
      return std::nullopt;
    }
    std::string packet;
    while (const std::optional<Input> got = take_packet(packet)) {
      // 02 is SIGINT, which GDB shows for an interrupt by the user.
      if (*got == Input::kInterrupt) return last_stop_ = stop_text("02");
      if (*got == Input::kFailed) {
        end_ = failure();
        return std::nullopt;
      }
      if (packet == "k" || packet.starts_with("vKill")) {
        end_ = End::kKilled;
        return std::nullopt;
      }
      // Anything else is not for a running target: refused.
      if (!send_packet("E01")) {
        end_ = failure();
        return std::nullopt;
      }
    }
  }
}

// The run limit, once reached, ends the firmware's run like an exit.
std::optional<std::string> GdbServer::limit_reached() {
  // Whichever limit comes first ends the run. GDB sees it as an exit with status 0, and exited_
  // refuses further steps.
  if (sim_.now_ps() < until_ps_ && sim_.instructions() < max_instructions_) return std::nullopt;
  message(false, "note: the run limit is reached at t = " + format_time(sim_.now_ps()));
  exited_ = true;
  return last_stop_ = "W00";
}

// "T05thread:6;" and the like.
std::string GdbServer::stop_text(const std::string& signal) {
  // Remembered so that a later '?' can build the same kind of stop again.
  last_signal_ = signal;
  return "T" + signal + "thread:" + hex_text(current_thread_id()) + ";";
}

std::string GdbServer::stop_reply(const RunOutcome& r) {
  using K = RunOutcome::Kind;
  switch (r.kind) {
    case K::kBreakpoint:
    case K::kInstructionLimit:
    case K::kTimeLimit: return stop_text("05");
    case K::kStopped:
      if (hit_) {
        const char* kind = hit_->first == '2' ? "watch" : hit_->first == '3' ? "rwatch" : "awatch";
        // From now on the registers show this pc, until a resume, a pc change or the end of the
        // session drops it.
        rewound_pc_ = hit_pc_;
        const std::string addr = hex_text(hit_->second);
        hit_.reset();
        last_signal_ = "05";
        return "T05" + std::string(kind) + ":" + addr + ";thread:" + hex_text(current_thread_id()) + ";";
      }
      // A stop without a watchpoint hit was asked for from elsewhere, so it looks like an
      // interrupt.
      return stop_text("02");
    case K::kFault:
      message(true, sim_.fault()->text(&sim_.image()));
      // 0B is 11, SIGSEGV. The details of the fault cannot go into the stop reply, so they are
      // passed to message() first.
      return stop_text("0B");
    // 06 is SIGABRT. Unlike an exit, it leaves exited_ unset.
    case K::kError: message(true, r.message); return stop_text("06");
    case K::kExit: {
      if (!r.message.empty()) message(true, r.message);
      exited_ = true;
      std::string w = "W";
      // Only the low byte of the status fits the two digits: 3 gives "W03", and 256 would show as
      // "W00".
      append_hex_byte(w, static_cast<uint8_t>(r.exit_status));
      return w;
    }
  }
  return stop_text("05");
}

}  // namespace sam7sim
