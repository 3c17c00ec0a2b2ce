#include "box_worker/wire.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace quorvane::box_worker {
namespace {

template <class Int>
void put(std::string& out, Int v) {
  for (std::size_t i = 0; i < sizeof(Int); ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

template <class Int>
Int get(std::string_view bytes) {
  Int v = 0;
  for (std::size_t i = 0; i < sizeof(Int); ++i) {
    v = static_cast<Int>(v | (static_cast<Int>(static_cast<unsigned char>(bytes[i])) << (8 * i)));
  }
  return v;
}

}  // namespace

RecordWriter& RecordWriter::u8(std::uint8_t v) {
  out_.push_back(static_cast<char>(v));
  return *this;
}
RecordWriter& RecordWriter::u16(std::uint16_t v) {
  put(out_, v);
  return *this;
}
RecordWriter& RecordWriter::u32(std::uint32_t v) {
  put(out_, v);
  return *this;
}
RecordWriter& RecordWriter::u64(std::uint64_t v) {
  put(out_, v);
  return *this;
}
RecordWriter& RecordWriter::text(std::string_view v) {
  put(out_, static_cast<std::uint32_t>(v.size()));
  out_.append(v);
  return *this;
}

bool RecordReader::take(std::size_t n, std::string_view& out) {
  if (!ok_ || in_.size() < n) {
    ok_ = false;
    return false;
  }
  out = in_.substr(0, n);
  in_.remove_prefix(n);
  return true;
}

bool RecordReader::u8(std::uint8_t& v) {
  std::string_view b;
  if (!take(1, b)) return false;
  v = static_cast<std::uint8_t>(b[0]);
  return true;
}
bool RecordReader::u16(std::uint16_t& v) {
  std::string_view b;
  if (!take(2, b)) return false;
  v = get<std::uint16_t>(b);
  return true;
}
bool RecordReader::u32(std::uint32_t& v) {
  std::string_view b;
  if (!take(4, b)) return false;
  v = get<std::uint32_t>(b);
  return true;
}
bool RecordReader::u64(std::uint64_t& v) {
  std::string_view b;
  if (!take(8, b)) return false;
  v = get<std::uint64_t>(b);
  return true;
}
bool RecordReader::i64(std::int64_t& v) {
  std::uint64_t u = 0;
  if (!u64(u)) return false;
  v = static_cast<std::int64_t>(u);
  return true;
}
bool RecordReader::text(std::string& v) {
  std::uint32_t n = 0;
  std::string_view b;
  if (!u32(n) || !take(n, b)) return false;
  v.assign(b);
  return true;
}

int send_record(int socket, std::string_view bytes, int fd, bool wait) {
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  const int flags = MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT);
  for (;;) {
    const ssize_t n = ::sendmsg(socket, &msg, flags);
    if (n >= 0) return static_cast<std::size_t>(n) == bytes.size() ? 0 : EMSGSIZE;
    if (errno != EINTR) return errno;
  }
}

Receive receive_record(int socket, Received& out, bool wait) {
  // One byte more than any record: a longer one is seen as truncated.
  std::vector<char> room(kMaxMessageBytes + 1);
  iovec iov{room.data(), room.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const int flags = MSG_CMSG_CLOEXEC | (wait ? 0 : MSG_DONTWAIT);
  ssize_t n;
  do {
    n = ::recvmsg(socket, &msg, flags);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Receive::kNothingYet;
  // Every descriptor that came is taken, so none is left open.
  std::size_t fds = 0;
  lib::UniqueFd first;
  if (n >= 0) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        if (fds++ == 0) {
          first.reset(fd);
        } else {
          ::close(fd);
        }
      }
    }
  }
  if (n <= 0 || fds > 1 || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) return Receive::kEnded;
  out.bytes.assign(room.data(), static_cast<std::size_t>(n));
  out.fd = std::move(first);
  return Receive::kRecord;
}

}  // namespace quorvane::box_worker
