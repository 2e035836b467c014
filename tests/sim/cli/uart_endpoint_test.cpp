// The UART endpoints that need a peer: a TCP client and a program on the
// pseudo-terminal, each in both directions.
#include <sam7sim/cli/uart_endpoint.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace sam7sim {
namespace {

// Reads what arrives on `fd` within a second, up to `want` bytes.
std::string read_some(int fd, size_t want) {
  std::string got;
  while (got.size() < want) {
    pollfd p{fd, POLLIN, 0};
    // Data that stops coming ends the loop after a second, so a lost reply gives a short string
    // and a failed comparison instead of a hang.
    if (::poll(&p, 1, 1000) <= 0) break;
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Polls up to 100 times with 10 ms between tries, about a second in all, and returns what has come
// by then. When nothing is expected, this is the time given for stray input to show.
std::string poll_for(UartEndpoint& e, size_t want) {
  std::string got;
  for (int i = 0; i < 100 && got.size() < want; ++i) {
    got += e.poll_input();
    if (got.size() < want) ::usleep(10'000);
  }
  return got;
}

TEST(UartEndpoint, TcpServesOneClientAtATimeAndDropsOutputWithoutOne) {
  UartEndpoint e;
  std::string error;
  UartConnection conn;
  uint16_t port = 47100;
  // A port that cannot be opened is skipped; reaching 47200 means that none of the range worked.
  for (; port < 47200; ++port) {
    ASSERT_TRUE(parse_uart_connection("tcp:" + std::to_string(port), conn, error));
    if (e.open(conn, error)) break;
  }
  ASSERT_LT(port, 47200) << error;
  EXPECT_FALSE(e.wait_for_client(0));
  e.write("lost");
  EXPECT_EQ(e.dropped(), 4u);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first client" : "a client after the first left");
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The second client gets no such wait, so poll_input() itself has to take it in.
    if (round == 0) {
      ASSERT_TRUE(e.wait_for_client(1000));
    }
    ASSERT_EQ(::write(client, "help\r", 5), 5);
    EXPECT_EQ(poll_for(e, 5), "help\r");
    e.write("ok\r\n");
    EXPECT_EQ(read_some(client, 4), "ok\r\n");
    ::close(client);
    EXPECT_EQ(poll_for(e, 1), "") << "the end of the connection is no input";
  }
}

TEST(UartEndpoint, PtyCarriesBothWaysInRawMode) {
  UartEndpoint e;
  std::string error;
  UartConnection conn;
  ASSERT_TRUE(parse_uart_connection("pty", conn, error));
  ASSERT_TRUE(e.open(conn, error)) << error;
  ASSERT_FALSE(e.path().empty());
  const int term = ::open(e.path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(term, 0) << e.path();
  // Cooked output would turn the "\n" into "\r\n" and deliver five bytes.
  ASSERT_EQ(::write(term, "a\rb\n", 4), 4);
  EXPECT_EQ(poll_for(e, 4), "a\rb\n") << "raw: no line editing, no CR translation";
  // A terminal in line mode would hold back the "y", as no newline follows it.
  e.write("x\ny");
  EXPECT_EQ(read_some(term, 3), "x\ny");
  ::close(term);
}

}  // namespace
}  // namespace sam7sim
