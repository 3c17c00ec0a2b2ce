// Messages between the daemon and the worker's children: one record per
// message on a SOCK_SEQPACKET socket, with at most one descriptor beside
// it. A record is a run of fields: fixed-width integers (little-endian) and
// texts (a 32-bit length, then the bytes).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/unique_fd.h"

namespace quorvane::box_worker {

// No record is longer: one always fits a socket's send buffer whole.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;

class RecordWriter {
 public:
  RecordWriter& u8(std::uint8_t v);
  RecordWriter& u16(std::uint16_t v);
  RecordWriter& u32(std::uint32_t v);
  RecordWriter& u64(std::uint64_t v);
  RecordWriter& i64(std::int64_t v) { return u64(static_cast<std::uint64_t>(v)); }
  RecordWriter& text(std::string_view v);
  const std::string& bytes() const { return out_; }
  std::size_t size() const { return out_.size(); }

 private:
  std::string out_;
};

// Reads the fields of a record in order; once one is missing every later
// read fails too.
class RecordReader {
 public:
  explicit RecordReader(std::string_view bytes) : in_(bytes) {}
  bool u8(std::uint8_t& v);
  bool u16(std::uint16_t& v);
  bool u32(std::uint32_t& v);
  bool u64(std::uint64_t& v);
  bool i64(std::int64_t& v);
  bool text(std::string& v);
  // Every field was read and nothing is left.
  bool whole() const { return ok_ && in_.empty(); }
  bool ok() const { return ok_; }

 private:
  bool take(std::size_t n, std::string_view& out);
  std::string_view in_;
  bool ok_ = true;
};

// Sends one record, with `fd` beside it when it is >= 0 (the descriptor
// stays the caller's). With `wait` false it never blocks: EAGAIN when the
// socket has no room. 0 or the errno; a peer that is gone gives EPIPE,
// never a signal.
int send_record(int socket, std::string_view bytes, int fd = -1, bool wait = true);

struct Received {
  std::string bytes;
  lib::UniqueFd fd;  // the descriptor that came beside it (close-on-exec)
};

enum class Receive { kRecord, kNothingYet, kEnded };

// Takes the next record. With `wait` false it never blocks (kNothingYet
// when none is there). kEnded once the peer is gone or the socket failed; a
// record too long, or more than one descriptor beside one, counts as an end
// too (a peer that breaks the protocol is not listened to).
Receive receive_record(int socket, Received& out, bool wait = true);

}  // namespace quorvane::box_worker
