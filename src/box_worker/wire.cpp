/*
 * Builds and parses the records of the daemon–worker protocol and moves them over the socket with
 * at most one descriptor each. RecordWriter appends fields to its own string; RecordReader
 * consumes a view from the front, and once one read comes up short its ok_ stays false, so every
 * later read fails too. send_record and receive_record wrap lib's descriptor passing, turning
 * errors and protocol breaks into a return value or kEnded.
 */
#include "box_worker/wire.h"

#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include "lib/fd_passing.h"

namespace quorvane::box_worker {
namespace {

template <class Int>
void put(std::string& out, Int v) {
  // Byte i holds bits 8i to 8i+7, lowest first: a u16 of 0x1234 goes out as 0x34, then 0x12.
  for (std::size_t i = 0; i < sizeof(Int); ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

template <class Int>
Int get(std::string_view bytes) {
  Int v = 0;
  for (std::size_t i = 0; i < sizeof(Int); ++i) {
    // Going through unsigned char keeps a byte of 0x80 or more from sign-extending before the
    // shift. The caller has already checked that sizeof(Int) bytes are there.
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
  // A text is a u32 length, then its bytes: "ab" becomes 02 00 00 00 'a' 'b'.
  put(out_, static_cast<std::uint32_t>(v.size()));
  out_.append(v);
  return *this;
}

bool RecordReader::take(std::size_t n, std::string_view& out) {
  // Failure sticks: after one short read, even a read of zero bytes fails.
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
  // Reverses the writer's i64: the two's-complement bits are taken back as they are, so -1 comes
  // back as -1.
  v = static_cast<std::int64_t>(u);
  return true;
}
bool RecordReader::text(std::string& v) {
  std::uint32_t n = 0;
  std::string_view b;
  // A length greater than what is left fails take: a text declaring 10 bytes with 3 left leaves
  // the reader failed.
  if (!u32(n) || !take(n, b)) return false;
  v.assign(b);
  return true;
}

int send_record(int socket, std::string_view bytes, int fd, bool wait) {
  return lib::send_with_fd(socket, bytes, fd, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
}

Receive receive_record(int socket, Received& out, bool wait) {
  // One byte more than any record: a longer one is seen as truncated.
  std::vector<char> room(kMaxMessageBytes + 1);
  lib::FdMessage m = lib::receive_with_fd(socket, room, wait ? 0 : MSG_DONTWAIT);
  if (m.size < 0 && (m.error == EAGAIN || m.error == EWOULDBLOCK)) return Receive::kNothingYet;
  // On a seqpacket socket a size of 0 means the peer closed.
  if (m.size <= 0 || m.fds > 1 || m.truncated) return Receive::kEnded;
  out.bytes.assign(room.data(), static_cast<std::size_t>(m.size));
  out.fd = std::move(m.first);
  return Receive::kRecord;
}

}  // namespace quorvane::box_worker
