/*
 * Connects the simulated UART to the host through the standard streams, a pseudo-terminal, a file
 * or device, or a TCP client. parse_uart_connection() turns the option text into a UartConnection,
 * and open() turns that into in_fd_ and out_fd_, where -1 means that direction is not connected.
 * poll_input() and write() then work on those descriptors and treat the kinds differently mainly
 * when a connection ends. For TCP, open() only starts listening; the client is accepted later, by
 * wait_for_client() or by the next poll_input(), and may be replaced by another.
 */
#include <sam7sim/cli/uart_endpoint.h>

#include <sam7sim/cli/gdb_server.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace sam7sim {

// The terminal attributes read before open() changes them.
struct UartEndpoint::SavedTerminal {
  termios attributes;
};

// conn is reset first, and the stdio case relies on that default. On failure conn may already hold
// the new kind, so use it only after a true return.
bool parse_uart_connection(const std::string& text, UartConnection& conn, std::string& error) {
  conn = UartConnection{};
  if (text == "stdio") return true;
  if (text == "pty") {
    conn.kind = UartConnection::Kind::kPty;
    return true;
  }
  if (text.rfind("file:", 0) == 0) {
    conn.kind = UartConnection::Kind::kFile;
    conn.path = text.substr(5);
    if (conn.path.empty()) {
      error = "--uart file: needs a path (file:PATH)";
      return false;
    }
    return true;
  }
  if (text.rfind("tcp:", 0) == 0) {
    conn.kind = UartConnection::Kind::kTcp;
    const std::string port = text.substr(4);
    char* end = nullptr;
    // strtoul would accept leading blanks and a sign, so the first character must be a digit.
    // "+80" gives n = 0, "80x" leaves end at the x, and "70000" fails the range check.
    const unsigned long n = port.empty() || port[0] < '0' || port[0] > '9' ? 0 : std::strtoul(port.c_str(), &end, 10);
    if (n == 0 || n > 65535 || end == nullptr || *end != '\0') {
      error = "--uart: '" + port + "' is not a TCP port from 1 to 65535";
      return false;
    }
    conn.port = static_cast<uint16_t>(n);
    return true;
  }
  error = "--uart: '" + text + "' is not a UART endpoint: give stdio, pty, file:PATH or tcp:PORT";
  return false;
}

UartEndpoint::~UartEndpoint() { close(); }

// Closes the previous connection first, so an endpoint can be opened again with another kind.
bool UartEndpoint::open(const UartConnection& conn, std::string& error) {
  close();
  connection_ = conn;
  switch (conn.kind) {
    case UartConnection::Kind::kStdio:
      in_fd_ = STDIN_FILENO;
      out_fd_ = STDOUT_FILENO;
      if (isatty(in_fd_)) {
        // Characters reach the firmware as they are typed, and the firmware
        // does the echoing, as a serial terminal would.
        saved_ = new SavedTerminal;
        if (tcgetattr(in_fd_, &saved_->attributes) == 0) {
          termios raw = saved_->attributes;
          // Only line buffering and echo are turned off; ISIG is left as it was, so an interrupt
          // key that worked before still does.
          raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
          raw.c_cc[VMIN] = 1;
          raw.c_cc[VTIME] = 0;
          restore_terminal_ = tcsetattr(in_fd_, TCSANOW, &raw) == 0;
        }
      }
      // owns_fds_ stays false, so close() leaves the process's stdin and stdout open.
      return true;
    case UartConnection::Kind::kPty: {
      const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      const char* name = nullptr;
      // The slave can be opened only after grantpt and unlockpt. The chain stops at the first
      // failure.
      if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 || (name = ::ptsname(master)) == nullptr) {
        error = std::string("--uart pty: cannot create a pseudo-terminal: ") + std::strerror(errno);
        if (master >= 0) ::close(master);
        return false;
      }
      path_ = name;
      // Holding the slave open keeps the master from reporting a hang-up while no other program
      // has the terminal open.
      pty_slave_fd_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
      termios t{};
      if (pty_slave_fd_ < 0 || tcgetattr(pty_slave_fd_, &t) != 0) {
        error = "--uart pty: cannot open " + path_ + ": " + std::strerror(errno);
        ::close(master);
        if (pty_slave_fd_ >= 0) ::close(pty_slave_fd_);
        pty_slave_fd_ = -1;
        return false;
      }
      // Without raw mode the line discipline would echo the firmware's output back to it as input
      // and translate line ends.
      cfmakeraw(&t);
      tcsetattr(pty_slave_fd_, TCSANOW, &t);
      ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
      in_fd_ = out_fd_ = master;
      owns_fds_ = true;
      return true;
    }
    case UartConnection::Kind::kFile: {
      struct stat st{};
      // A character device is opened for both directions. Anything else, including a path that
      // does not exist yet, becomes a write-only file that is truncated, and in_fd_ stays -1.
      const bool device = ::stat(conn.path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
      const int fd = device ? ::open(conn.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)
                            : ::open(conn.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0) {
        error = "--uart: " + conn.path + ": cannot open: " + std::strerror(errno);
        return false;
      }
      out_fd_ = fd;
      if (device) in_fd_ = fd;
      owns_fds_ = true;
      return true;
    }
    case UartConnection::Kind::kTcp:
      listen_fd_ = gdb_listen(conn.port, error);
      if (listen_fd_ < 0) {
        error = "--uart: " + error;
        return false;
      }
      return true;
  }
  return false;
}

void UartEndpoint::close() {
  if (restore_terminal_) tcsetattr(in_fd_, TCSANOW, &saved_->attributes);
  restore_terminal_ = false;
  delete saved_;
  saved_ = nullptr;
  // A TCP client is not covered by owns_fds_, so it is closed here; drop_client() also sets both
  // descriptors to -1.
  if (connection_.kind == UartConnection::Kind::kTcp) drop_client();
  if (owns_fds_) {
    // A pty or device uses one descriptor for both directions, which must be closed only once.
    if (in_fd_ >= 0 && in_fd_ != out_fd_) ::close(in_fd_);
    if (out_fd_ >= 0) ::close(out_fd_);
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (pty_slave_fd_ >= 0) ::close(pty_slave_fd_);
  in_fd_ = out_fd_ = listen_fd_ = pty_slave_fd_ = -1;
  owns_fds_ = false;
}

void UartEndpoint::drop_client() {
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = out_fd_ = -1;
}

bool UartEndpoint::wait_for_client(int timeout_ms) {
  // Kinds other than TCP have no client to wait for and count as connected at once.
  if (connection_.kind != UartConnection::Kind::kTcp || in_fd_ >= 0) return in_fd_ >= 0 || connection_.kind != UartConnection::Kind::kTcp;
  // As poll() defines it, a timeout of 0 only looks and a negative one waits without limit.
  pollfd p{listen_fd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return false;
  in_fd_ = out_fd_ = fd;
  return true;
}

// Returns whatever input is ready, possibly nothing, without waiting for more.
std::string UartEndpoint::poll_input() {
  if (connection_.kind == UartConnection::Kind::kTcp && in_fd_ < 0) wait_for_client(0);
  std::string got;
  while (in_fd_ >= 0) {
    pollfd p{in_fd_, POLLIN, 0};
    // Asking before each read matters for stdin, which is not set non-blocking: a read with
    // nothing ready would stall the simulation.
    if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) break;
    char buf[256];
    const ssize_t n = ::read(in_fd_, buf, sizeof buf);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) break;
    // The end of the input: a closed TCP connection waits for the next
    // client; stdin and devices are not read again.
    if (connection_.kind == UartConnection::Kind::kTcp) {
      drop_client();
    } else if (connection_.kind != UartConnection::Kind::kPty) {
      // A device shares its descriptor with the output, so only in_fd_ is cleared and writing goes
      // on. Stdin is not owned and is not closed.
      if (in_fd_ != out_fd_ && owns_fds_) ::close(in_fd_);
      in_fd_ = -1;
    }
    break;
  }
  return got;
}

// Repeats after partial writes, and counts what cannot be delivered in dropped_ instead of
// waiting. If a socket takes 4 of 10 bytes and then reports EAGAIN, the other 6 are dropped.
void UartEndpoint::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (out_fd_ < 0) {
      dropped_ += bytes.size();
      return;
    }
    // A socket whose client has gone must not raise SIGPIPE.
    const ssize_t n = connection_.kind == UartConnection::Kind::kTcp ? ::send(out_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                                                         : ::write(out_fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // EAGAIN only means the client reads too slowly, so it stays connected.
      if (connection_.kind == UartConnection::Kind::kTcp && errno != EAGAIN) drop_client();
      dropped_ += bytes.size();
      return;
    }
  }
}

}  // namespace sam7sim
