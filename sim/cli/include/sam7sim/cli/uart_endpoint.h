// Where the debug unit's serial line leads on the host (--uart): this
// process's stdin and stdout, a pseudo-terminal for screen or picocom, a file
// or device, or a TCP connection on 127.0.0.1. Output goes there and input
// comes from the same place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sam7sim {

struct UartConnection {
  enum class Kind { kStdio, kPty, kFile, kTcp };
  Kind kind = Kind::kStdio;
  std::string path;   // kFile
  uint16_t port = 0;  // kTcp
};

// "stdio", "pty", "file:PATH", "tcp:PORT". False with `error` set.
bool parse_uart_connection(const std::string& text, UartConnection& conn, std::string& error);

class UartEndpoint {
 public:
  UartEndpoint() = default;
  ~UartEndpoint();
  UartEndpoint(const UartEndpoint&) = delete;
  UartEndpoint& operator=(const UartEndpoint&) = delete;

  // Opens the endpoint; false, with `error` set and nothing left open, if it
  // cannot be (no such directory, port in use, no pseudo-terminal).
  //  - stdio: input from stdin (a terminal is switched to character-at-a-time
  //    input without echo until close), output to stdout;
  //  - pty: a new pseudo-terminal in raw mode; path() is the name to attach to;
  //  - file: a character device (a serial port, a terminal) is opened for
  //    both directions; anything else is created or truncated and takes the
  //    output only;
  //  - tcp: listens on 127.0.0.1:PORT; one client at a time.
  bool open(const UartConnection& conn, std::string& error);
  void close();

  const UartConnection& connection() const { return connection_; }
  // The pseudo-terminal's name (pty).
  const std::string& path() const { return path_; }

  // tcp: waits up to `timeout_ms` for a client; true once one is connected.
  bool wait_for_client(int timeout_ms);
  // Bytes the host sent, without waiting (a new TCP client is taken here).
  std::string poll_input();
  // Sends firmware output. Output nobody can take (no TCP client, a full
  // pseudo-terminal nobody reads) is dropped; dropped() counts it.
  void write(std::string_view bytes);
  uint64_t dropped() const { return dropped_; }

 private:
  void drop_client();

  UartConnection connection_;
  std::string path_;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int listen_fd_ = -1;
  int pty_slave_fd_ = -1;  // held open so that the master stays usable without a client
  bool owns_fds_ = false;  // in_fd_/out_fd_ are ours to close (not stdin/stdout)
  bool restore_terminal_ = false;
  uint64_t dropped_ = 0;
  struct SavedTerminal;
  SavedTerminal* saved_ = nullptr;
};

}  // namespace sam7sim
