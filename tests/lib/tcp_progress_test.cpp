// The peer's progress on a real loopback connection: what it acknowledged
// stops while its receive buffer is full and grows once it reads.
#include "lib/tcp_progress.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace ql = quorvane::lib;
using namespace std::chrono_literals;

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Waits (bounded) until `done` holds for the sender's figures.
template <class Pred>
std::optional<ql::TcpPeerProgress> wait_for(int fd, Pred done) {
  std::optional<ql::TcpPeerProgress> p;
  for (int i = 0; i < 300; ++i) {
    p = ql::tcp_peer_progress(fd);
    if (!p || done(*p)) return p;
    std::this_thread::sleep_for(10ms);
  }
  return p;
}

TEST(TcpPeerProgress, AckedStopsWhileThePeerReadsNothingAndGrowsOnceItReads) {
  Fd listener, sender, receiver;
  listener.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener.fd, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  receiver.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int small = 4096;
  ::setsockopt(receiver.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_EQ(::connect(receiver.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  sender.fd = ::accept(listener.fd, nullptr, nullptr);
  ASSERT_GE(sender.fd, 0);

  const auto start = ql::tcp_peer_progress(sender.fd);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->waiting, 0u);

  // Fill the connection until our queue takes no more.
  ::fcntl(sender.fd, F_SETFL, ::fcntl(sender.fd, F_GETFL) | O_NONBLOCK);
  const std::vector<char> block(65536, 'x');
  std::uint64_t written = 0;
  for (int i = 0; i < 1000; ++i) {
    const ssize_t n = ::send(sender.fd, block.data(), block.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    written += static_cast<std::uint64_t>(n);
  }
  ASSERT_GT(written, 0u);
  // Once the peer's buffer is full, what it acknowledged stays put while
  // bytes wait for it.
  std::uint64_t last = 0;
  auto stalled = wait_for(sender.fd, [&](const ql::TcpPeerProgress& p) {
    const bool same = p.acked == last;
    last = p.acked;
    return same && p.waiting > 0;
  });
  ASSERT_TRUE(stalled);
  EXPECT_GT(stalled->waiting, 0u);
  EXPECT_LT(stalled->acked - start->acked, written);
  const std::uint64_t acked_stalled = stalled->acked;

  // The peer reads: more is acknowledged.
  std::vector<char> sink(65536);
  for (int i = 0; i < 4; ++i) {
    if (::recv(receiver.fd, sink.data(), sink.size(), MSG_DONTWAIT) <= 0) break;
  }
  const auto moved =
      wait_for(sender.fd, [&](const ql::TcpPeerProgress& p) { return p.acked > acked_stalled; });
  ASSERT_TRUE(moved);
  EXPECT_GT(moved->acked, acked_stalled);
}

TEST(TcpPeerProgress, NoneForWhatIsNoTcpSocket) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  EXPECT_FALSE(ql::tcp_peer_progress(fds[0]));
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_FALSE(ql::tcp_peer_progress(-1));
}

}  // namespace
