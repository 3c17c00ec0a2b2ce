// What the kernel tells of a TCP peer taking our bytes, over a real
// loopback connection.
#include "api_http/peer_mark.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace quorvane::api_http {
namespace {

// A connected loopback pair: `ours` writes, `peer` reads (through a small
// receive buffer, so that what it leaves unread holds our bytes back).
struct Pair {
  int ours = -1;
  int peer = -1;
  Pair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    peer = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    ::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    timeval tv{10, 0};  // a safety net against a hung test
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::connect(peer, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ours = ::accept(listener, nullptr, nullptr);
    ::close(listener);
  }
  ~Pair() {
    ::close(ours);
    ::close(peer);
  }
  // Queues bytes until the kernel takes no more.
  void fill() {
    const std::string chunk(65536, 'x');
    while (::send(ours, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
  }
  void read_some() {
    char buf[4096];
    ASSERT_GT(::recv(peer, buf, sizeof buf, 0), 0);
  }
};

// Waits until `moved` answers `want` (an acknowledgement travels on its
// own, even over loopback).
bool becomes(const PeerMark& mark, int fd, bool writing, bool want) {
  for (int i = 0; i < 10000; ++i) {
    if (mark.moved(fd, writing) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(PeerMark, APeerThatReadsMovesOneThatDoesNotStaysPut) {
  Pair p;
  PeerMark mark;
  mark.note(p.ours);
  // Nothing waits for the peer: our side is the one behind while writing.
  EXPECT_TRUE(mark.moved(p.ours, true));
  EXPECT_FALSE(mark.moved(p.ours, false));

  p.fill();
  // What the peer's buffers take is acknowledged after the note...
  ASSERT_TRUE(becomes(mark, p.ours, true, true));
  // ...and from a note taken once it stopped, a peer that reads nothing
  // does not move, whether we write or not.
  for (int i = 0; i < 10000; ++i) {
    mark.note(p.ours);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!mark.moved(p.ours, true)) break;
  }
  EXPECT_FALSE(mark.moved(p.ours, true));
  EXPECT_FALSE(mark.moved(p.ours, false));

  // The peer reads: its window opens and the kernel sends more, which it
  // acknowledges.
  for (int i = 0; i < 64; ++i) p.read_some();
  EXPECT_TRUE(becomes(mark, p.ours, false, true));
}

TEST(PeerMark, WithoutTheKernelsFiguresNothingMoves) {
  PeerMark mark;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  mark.note(fds[0]);
  EXPECT_FALSE(mark.moved(fds[0], true));
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace quorvane::api_http
