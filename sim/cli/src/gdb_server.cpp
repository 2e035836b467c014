#include <sam7sim/cli/gdb_server.h>

#include <sam7sim/cpu/bus.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <vector>

namespace sam7sim {
namespace {

// The register numbers GDB uses for an ARM target: r0-r15, then (after the
// old FPA registers, which this core does not have) cpsr.
constexpr unsigned kCpsrRegister = 25;
constexpr unsigned kRegisterCount = 17;  // in g/G: r0-r15, cpsr
// Instructions per slice of a continue: between slices the socket is looked
// at for an interrupt request.
constexpr uint64_t kSliceInstructions = 200'000;
// The largest packet we accept and send (payload; PacketSize in qSupported).
constexpr size_t kPacketSize = 4096;
constexpr uint32_t kMaxMemoryTransfer = (kPacketSize - 16) / 2;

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

// A register as GDB sends and wants it: target byte order (little-endian).
void append_word(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) append_hex_byte(out, static_cast<uint8_t>(v >> (8 * i)));
}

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
  if (text.empty() || text.size() > 8) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

// "ADDR,LENGTH" followed by `terminator` or the end.
bool parse_range(std::string_view args, uint32_t& addr, uint32_t& length, std::string_view* rest = nullptr) {
  const size_t comma = args.find(',');
  if (comma == std::string_view::npos) return false;
  const size_t colon = args.find(':', comma);
  const std::string_view len = args.substr(comma + 1, colon == std::string_view::npos ? colon : colon - comma - 1);
  if (!parse_number(args.substr(0, comma), addr) || !parse_number(len, length)) return false;
  if (rest != nullptr) {
    if (colon == std::string_view::npos) return false;
    *rest = args.substr(colon + 1);
  } else if (colon != std::string_view::npos) {
    return false;
  }
  return addr + static_cast<uint64_t>(length) <= (uint64_t{1} << 32);
}

}  // namespace

int gdb_listen(uint16_t port, std::string& error) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("cannot create a socket: ") + std::strerror(errno);
    return -1;
  }
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

GdbServer::GdbServer(Simulator& sim) : sim_(sim) {}

void GdbServer::set_messages(MessageFn fn, void* ctx) {
  message_fn_ = fn;
  message_ctx_ = ctx;
}

void GdbServer::message(bool error, const std::string& text) {
  if (message_fn_ != nullptr) {
    message_fn_(message_ctx_, error, text);
    return;
  }
  std::fprintf(stderr, "sam7sim: %s\n", text.c_str());
}

GdbServer::End GdbServer::accept_and_serve(int listen_fd) {
  for (;;) {
    if (quit()) return End::kQuit;
    pollfd p{listen_fd, POLLIN, 0};
    const int n = ::poll(&p, 1, 200);
    if (n < 0 && errno != EINTR) {
      error_ = std::string("waiting for GDB: ") + std::strerror(errno);
      return End::kFailed;
    }
    if (n <= 0) continue;
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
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

GdbServer::End GdbServer::serve(int fd) {
  fd_ = fd;
  in_.clear();
  ack_ = true;
  stop_acks_ = false;
  end_.reset();
  std::string packet;
  while (!end_) {
    switch (next_packet(packet)) {
      case Input::kPacket: {
        const std::optional<std::string> reply = handle(packet);
        if (reply && !send_packet(*reply)) end_ = End::kFailed;
        if (stop_acks_) ack_ = stop_acks_ = false;
        break;
      }
      case Input::kInterrupt: break;  // nothing runs: nothing to interrupt
      case Input::kClosed: end_ = End::kDisconnected; break;
      case Input::kQuit: end_ = End::kQuit; break;
      case Input::kFailed: end_ = End::kFailed; break;
    }
  }
  fd_ = -1;
  return *end_;
}

// ------------------------------------------------------------ the wire

GdbServer::Input GdbServer::fill(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  const int n = ::poll(&p, 1, timeout_ms);
  if (n < 0 && errno != EINTR) {
    error_ = std::string("connection to GDB: ") + std::strerror(errno);
    return Input::kFailed;
  }
  if (n <= 0) return quit() ? Input::kQuit : Input::kPacket;
  char buf[4096];
  const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
  if (got == 0) return Input::kClosed;
  if (got < 0) {
    if (errno == EINTR || errno == EAGAIN) return Input::kPacket;
    error_ = std::string("connection to GDB: ") + std::strerror(errno);
    return Input::kFailed;
  }
  in_.append(buf, static_cast<size_t>(got));
  return Input::kPacket;
}

// The next well-formed packet. Acknowledgements are consumed ('-' resends
// the last packet), a packet with a bad checksum is refused with '-', and a
// 0x03 between packets is reported as an interrupt request.
GdbServer::Input GdbServer::next_packet(std::string& packet) {
  for (;;) {
    while (!in_.empty() && in_[0] != '$') {
      const char c = in_[0];
      in_.erase(0, 1);
      if (c == '\x03') return Input::kInterrupt;
      if (c == '-' && ack_ && !last_sent_.empty() && !send_raw(last_sent_)) return Input::kFailed;
    }
    const size_t hash = in_.find('#');
    if (hash != std::string::npos && in_.size() >= hash + 3) {
      const std::string body = in_.substr(1, hash - 1);
      const int hi = hex_digit(in_[hash + 1]), lo = hex_digit(in_[hash + 2]);
      in_.erase(0, hash + 3);
      unsigned sum = 0;
      for (char c : body) sum += static_cast<unsigned char>(c);
      const bool good = hi >= 0 && lo >= 0 && (sum & 0xFF) == static_cast<unsigned>(hi << 4 | lo);
      if (ack_ && !send_raw(good ? "+" : "-")) return Input::kFailed;
      if (good) {
        packet = body;
        return Input::kPacket;
      }
      continue;
    }
    if (in_.size() > 2 * kPacketSize + 16) in_.clear();  // not the protocol
    const Input r = fill(200);
    if (r != Input::kPacket) return r;
  }
}

bool GdbServer::send_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = std::string("connection to GDB: ") + std::strerror(errno);
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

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
  last_sent_ = p;
  return send_raw(p);
}

// ------------------------------------------------------------ commands

std::optional<std::string> GdbServer::handle(const std::string& packet) {
  if (packet.empty()) return "";
  const std::string_view args = std::string_view(packet).substr(1);
  switch (packet[0]) {
    case '?': return last_stop_;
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
      if (!args.empty()) {
        if (!parse_number(args, addr)) return "E01";
        sim_.cpu().set_pc(addr);
      }
      return resume(packet[0] == 's');
    }
    case 'Z': return breakpoint(args, true);
    case 'z': return breakpoint(args, false);
    case 'H': return "OK";  // one thread: any thread is it
    case 'T': return "OK";  // and it is alive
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
    char size[16];  // in hex, as the protocol gives sizes
    std::snprintf(size, sizeof size, "%zx", kPacketSize);
    return "PacketSize=" + std::string(size) + ";qXfer:features:read+;QStartNoAckMode+";
  }
  if (p == "QStartNoAckMode") {
    stop_acks_ = true;  // after this reply, which GDB still acknowledges
    return "OK";
  }
  if (p == "qAttached" || p.starts_with("qAttached:")) return "1";
  if (p == "qSymbol::") return "OK";
  if (p.starts_with("vKill")) {
    end_ = End::kKilled;
    return "OK";
  }
  constexpr std::string_view kXfer = "qXfer:features:read:";
  if (p.starts_with(kXfer)) {
    const std::string_view rest = p.substr(kXfer.size());
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos || rest.substr(0, colon) != "target.xml") return "E00";
    uint32_t offset, length;
    if (!parse_range(rest.substr(colon + 1), offset, length)) return "E01";
    const std::string_view xml = kTargetXml;
    if (offset >= xml.size()) return "l";
    const std::string_view part = xml.substr(offset, std::min<size_t>(length, kPacketSize / 2));
    return (offset + part.size() < xml.size() ? "m" : "l") + std::string(part);
  }
  return "";  // not supported (vCont? included: GDB then uses c and s)
}

std::string GdbServer::read_registers() {
  std::string out;
  Cpu& c = sim_.cpu();
  for (unsigned n = 0; n < 16; ++n) append_word(out, c.reg(n));
  append_word(out, c.cpsr());
  return out;
}

std::string GdbServer::write_registers(std::string_view hex) {
  if (hex.size() != 8 * kRegisterCount) return "E01";
  uint32_t v[kRegisterCount];
  for (unsigned n = 0; n < kRegisterCount; ++n)
    if (!parse_word(hex.substr(8 * n, 8), v[n])) return "E01";
  Cpu& c = sim_.cpu();
  if (!c.set_cpsr(v[16])) return "E01";  // not a mode the core has: nothing written
  for (unsigned n = 0; n < 16; ++n) c.set_reg(n, v[n]);
  return "OK";
}

std::string GdbServer::read_register(std::string_view args) {
  uint32_t n;
  if (!parse_number(args, n)) return "E01";
  std::string out;
  if (n < 16) {
    append_word(out, sim_.cpu().reg(n));
  } else if (n == kCpsrRegister) {
    append_word(out, sim_.cpu().cpsr());
  } else {
    return "E01";
  }
  return out;
}

std::string GdbServer::write_register(std::string_view args) {
  const size_t eq = args.find('=');
  uint32_t n, v;
  if (eq == std::string_view::npos || !parse_number(args.substr(0, eq), n) || !parse_word(args.substr(eq + 1), v))
    return "E01";
  if (n < 16) {
    sim_.cpu().set_reg(n, v);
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
  if (addr >= kPeripheralBase) {
    if (length != 4 || (addr & 3) != 0 || m.peripheral_at(addr) == nullptr) return "E01";
    m.write_register(addr, static_cast<uint32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | bytes[3] << 24));
    return "OK";
  }
  uint32_t ignored;
  for (uint32_t i = 0; i < length; ++i)
    if (!bus.peek(addr + i, 1, ignored)) return "E01";
  for (uint32_t i = 0; i < length; ++i) bus.poke(addr + i, 1, bytes[i]);
  return "OK";
}

std::string GdbServer::breakpoint(std::string_view args, bool insert) {
  // type,addr,kind: software (0) and hardware (1) breakpoints are the same
  // here; watchpoints are not supported.
  if (args.size() < 2 || (args[0] != '0' && args[0] != '1') || args[1] != ',') return "";
  const std::string_view rest = args.substr(2);
  const size_t comma = rest.find(',');
  uint32_t addr;
  if (comma == std::string_view::npos || !parse_number(rest.substr(0, comma), addr)) return "E01";
  Cpu& c = sim_.cpu();
  if (insert) return c.add_breakpoint(addr) ? "OK" : "E01";
  c.remove_breakpoint(addr);
  return "OK";
}

// ------------------------------------------------------------ running

std::string GdbServer::resume(bool step) {
  if (exited_) return "E01";
  if (step) return last_stop_ = stop_reply(sim_.run_for(kNoLimit, 1));
  for (;;) {
    if (slice_fn_ != nullptr) slice_fn_(slice_ctx_);
    const RunOutcome r = sim_.run_for(kNoLimit, kSliceInstructions);
    if (r.kind != RunOutcome::Kind::kInstructionLimit) return last_stop_ = stop_reply(r);
    // GDB may only send an interrupt request while the firmware runs.
    const Input in = fill(0);
    if (in == Input::kClosed || in == Input::kFailed || in == Input::kQuit) {
      end_ = in == Input::kClosed ? End::kDisconnected : in == Input::kQuit ? End::kQuit : End::kFailed;
      return last_stop_ = "T02";
    }
    if (const size_t i = in_.find('\x03'); i != std::string::npos) {
      in_.erase(i, 1);
      return last_stop_ = "T02";
    }
  }
}

std::string GdbServer::stop_reply(const RunOutcome& r) {
  using K = RunOutcome::Kind;
  switch (r.kind) {
    case K::kBreakpoint:
    case K::kInstructionLimit:
    case K::kTimeLimit: return "T05";
    case K::kStopped: return "T02";
    case K::kFault:
      message(true, sim_.fault()->text(&sim_.image()));
      return "T0B";
    case K::kError: message(true, r.message); return "T06";
    case K::kExit: {
      if (!r.message.empty()) message(true, r.message);
      exited_ = true;
      std::string w = "W";
      append_hex_byte(w, static_cast<uint8_t>(r.exit_status));
      return w;
    }
  }
  return "T05";
}

}  // namespace sam7sim
