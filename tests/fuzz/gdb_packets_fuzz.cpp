// A libFuzzer target for the GDB server's packet reader and command handler:
// the input is the byte stream a debugger sends (packets, acknowledgements,
// interrupt bytes, anything), served by a GdbServer on a socket pair until
// the stream ends. The first byte picks the image: a small test program, or
// the demonstration with the kernel (threads, monitor commands). Nothing may
// crash, hang or touch memory out of bounds (ASan, UBSan); the server must
// end the session on its own.
#include <sam7sim/cli/gdb_server.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <thread>

namespace {

sam7sim::Simulator& simulator(unsigned which) {
  static sam7sim::ElfImage images[2] = {sam7sim::read_elf(GDB_FUZZ_PROGRAM), sam7sim::read_elf(GDB_FUZZ_FIRMWARE)};
  static sam7sim::Simulator sims[2];
  static bool quiet = [] {
    for (auto& s : sims) {
      s.set_output([](void*, int, std::string_view) {}, nullptr);
      s.machine().set_warning_sink([](void*, std::string_view) {}, nullptr);
    }
    return true;
  }();
  (void)quiet;
  sims[which].load(images[which]);  // powered on afresh, breakpoints cleared
  return sims[which];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  sam7sim::Simulator& sim = simulator(data[0] & 1);
  sim.set_stack_watch((data[0] & 2) != 0);
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  // The debugger's side: everything at once, then the end of the stream;
  // the replies are read and dropped.
  std::thread debugger([&] {
    size_t sent = 0;
    while (sent < size - 1) {
      const ssize_t n = ::send(fds[1], data + 1 + sent, size - 1 - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);
    char buf[4096];
    while (::recv(fds[1], buf, sizeof buf, 0) > 0) {
    }
  });
  sam7sim::GdbServer server(sim);
  server.set_messages([](void*, bool, const std::string&) {}, nullptr);
  server.set_run_limit(sim.now_ps() + sam7sim::ms(20), sam7sim::kNoLimit);
  const sam7sim::GdbServer::End end = server.serve(fds[0]);
  if (end == sam7sim::GdbServer::End::kFailed && server.error().empty()) __builtin_trap();  // a failure says why
  ::shutdown(fds[0], SHUT_RDWR);
  debugger.join();
  ::close(fds[0]);
  ::close(fds[1]);
  sim.set_stack_watch(false);
  return 0;
}
