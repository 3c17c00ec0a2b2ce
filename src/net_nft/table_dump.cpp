/*
 * Asks nf_tables for a dump over a netlink netfilter socket and reads the answer into a map from
 * table name to comment. run_dump opens the socket, sends the request and hands each datagram from
 * receive_from_kernel to read_dump, which walks its messages, checks the sequence number and
 * interrupt flag, stops at NLMSG_DONE and passes other messages to a callback. read_table_message
 * keeps NEWTABLE messages, read_table walks their attributes and comment_in the user-data records.
 * Any failed or malformed step makes the whole dump none.
 */
#include "net_nft/table_dump.h"

#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "lib/unique_fd.h"

namespace quorvane::net_nft {
namespace {

// The kind of a table's user data that holds its comment.
constexpr std::uint8_t kTableCommentData = 0;
// Never wait long on the kernel's answer.
constexpr int kAnswerSeconds = 2;
// A dump's datagrams are far smaller than this.
constexpr std::size_t kDatagramBytes = 64 * 1024;

// Checking at > size first keeps size - at from wrapping; memcpy copies from any offset regardless
// of alignment.
template <class T>
bool read_at(std::string_view bytes, std::size_t at, T& out) {
  if (at > bytes.size() || bytes.size() - at < sizeof(T)) return false;
  std::memcpy(&out, bytes.data() + at, sizeof(T));
  return true;
}

// A NUL-ended text as the kernel keeps it (the NUL and what follows off).
std::string text_of(std::string_view value) { return std::string(value.substr(0, value.find('\0'))); }

// The comment among a table's user data records (kind, length, value).
std::string comment_in(std::string_view data) {
  // Each record is one kind byte, one length byte and the value; a record running past the end
  // stops the walk, and no comment record gives "".
  while (data.size() >= 2) {
    const auto kind = static_cast<std::uint8_t>(data[0]);
    const auto len = static_cast<std::uint8_t>(data[1]);
    if (data.size() - 2 < len) break;
    if (kind == kTableCommentData) return text_of(data.substr(2, len));
    data.remove_prefix(2 + std::size_t{len});
  }
  return {};
}

// One NEWTABLE message's attributes: its name and comment.
bool read_table(std::string_view attrs, TableComments& out) {
  std::optional<std::string> name;
  std::string comment;
  while (!attrs.empty()) {
    nlattr a{};
    // nla_len counts the header as well as the value, so a length below the header size or beyond
    // the bytes left is malformed.
    if (!read_at(attrs, 0, a) || a.nla_len < sizeof a || a.nla_len > attrs.size()) return false;
    const std::string_view value = attrs.substr(sizeof a, a.nla_len - sizeof a);
    // The mask strips flag bits from the type so they do not hide the attribute's kind.
    switch (a.nla_type & NLA_TYPE_MASK) {
      case NFTA_TABLE_NAME:
        name = text_of(value);
        break;
      case NFTA_TABLE_USERDATA:
        comment = comment_in(value);
        break;
      default:
        break;
    }
    // Steps to the next 4-byte aligned attribute; min keeps padding missing after the last
    // attribute from overrunning.
    attrs.remove_prefix(std::min<std::size_t>(attrs.size(), NLA_ALIGN(a.nla_len)));
  }
  // A message without a name fails; a repeated name overwrites the earlier entry.
  if (!name || name->empty()) return false;
  out[*name] = std::move(comment);
  return true;
}

}  // namespace

// done is in and out: it ends the loop once NLMSG_DONE is read, and remaining calls are skipped by
// run_dump.
bool read_dump(std::string_view datagram, std::uint32_t seq, const DumpMessage& message, bool& done) {
  while (!datagram.empty() && !done) {
    nlmsghdr h{};
    if (!read_at(datagram, 0, h) || h.nlmsg_len < sizeof h || h.nlmsg_len > datagram.size()) return false;
    // A message of another sequence number fails the read instead of being skipped.
    if (h.nlmsg_seq != seq) return false;
    if ((h.nlmsg_flags & NLM_F_DUMP_INTR) != 0) return false;  // the tables changed meanwhile
    const std::string_view body = datagram.substr(sizeof h, h.nlmsg_len - sizeof h);
    if (h.nlmsg_type == NLMSG_DONE) {
      // A dump that failed part way ends with the kernel's error code here:
      // what came before it is not the whole list.
      int error = 0;
      if (!read_at(body, 0, error) || error != 0) return false;
      done = true;
    } else if (h.nlmsg_type == NLMSG_ERROR) {
      int error = 0;
      if (!read_at(body, 0, error) || error != 0) return false;
    } else if (!message(datagram.substr(0, h.nlmsg_len))) {
      return false;
    }
    datagram.remove_prefix(std::min<std::size_t>(datagram.size(), NLMSG_ALIGN(h.nlmsg_len)));
  }
  return true;
}

bool read_table_message(std::string_view message, TableComments& out) {
  nlmsghdr h{};
  if (!read_at(message, 0, h)) return false;
  // Messages of other types pass as read without adding anything.
  if (h.nlmsg_type != ((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWTABLE)) return true;
  const std::string_view body = message.substr(sizeof h);
  return body.size() >= sizeof(nfgenmsg) && read_table(body.substr(sizeof(nfgenmsg)), out);
}

bool read_table_dump(std::string_view datagram, std::uint32_t seq, TableComments& out, bool& done) {
  return read_dump(datagram, seq, [&](std::string_view message) { return read_table_message(message, out); }, done);
}

bool run_dump(std::string_view request, std::uint32_t seq, const DumpMessage& message) {
  // UniqueFd closes the socket on every return path.
  lib::UniqueFd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER));
  if (!sock) return false;
  const timeval bound{kAnswerSeconds, 0};
  (void)::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  sockaddr_nl kernel{};
  // nl_pid 0 addresses the kernel.
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.get(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(request.size())) {
    return false;
  }
  // One buffer serves every datagram; each view into it is read before the next receive overwrites
  // it.
  std::vector<char> buf(kDatagramBytes);
  bool done = false;
  while (!done) {
    const auto datagram = receive_from_kernel(sock.get(), buf);
    if (!datagram || !read_dump(*datagram, seq, message, done)) return false;
  }
  return true;
}

lib::Result<std::string_view> receive_from_kernel(int fd, std::vector<char>& buf) {
  // A smaller buffer is grown so that a whole datagram fits.
  if (buf.size() < kDatagramBytes) buf.resize(kDatagramBytes);
  while (true) {
    iovec io{buf.data(), buf.size()};
    sockaddr_nl from{};
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(fd, &m, 0);
    // An interrupted receive is retried instead of failing.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return lib::make_error(std::string("no answer from the kernel: ") + std::strerror(errno));
    // MSG_TRUNC means the datagram did not fit the buffer; a sender with nonzero nl_pid is not the
    // kernel.
    if ((m.msg_flags & MSG_TRUNC) != 0 || from.nl_pid != 0) return lib::make_error("unreadable answer from the kernel");
    // The view points into buf and holds only until its next use.
    return std::string_view(buf.data(), static_cast<std::size_t>(n));
  }
}

std::optional<TableComments> dump_inet_table_comments() {
  // A fixed number serves because each dump uses its own socket.
  constexpr std::uint32_t kSeq = 1;
  struct {
    nlmsghdr h;
    nfgenmsg g;
  } request{};
  // The request is the header and nfgenmsg alone, with no attributes, so the dump takes every
  // table of the inet family.
  request.h.nlmsg_len = sizeof request;
  request.h.nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETTABLE;
  request.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.h.nlmsg_seq = kSeq;
  request.g.nfgen_family = NFPROTO_INET;
  request.g.version = NFNETLINK_V0;
  TableComments out;
  bool ok = run_dump(std::string_view(reinterpret_cast<const char*>(&request), sizeof request), kSeq,
                     [&](std::string_view message) { return read_table_message(message, out); });
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace quorvane::net_nft
