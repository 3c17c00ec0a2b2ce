/*
 * Builds nf_tables netlink transactions for inet tables from a TableBatch, sends them to the
 * kernel and reads back its answers; it also reads a table's comment and per-table byte counters
 * from a rule dump. Encoder walks each TableOp, fills libnftnl table, chain, set and rule objects,
 * and appends their serialized messages through Writer, which brackets them with batch begin and
 * end frames and gives each message the next sequence number. commit_batch marks the last change
 * with NLM_F_ACK, sends the whole transaction in one datagram, then drains the queued answers to
 * decide between accepted, refused and error. inet_table_comment sends a single GETTABLE request,
 * and dump_rule_counters folds counter bytes from every dumped rule through read_rule_counters.
 */
#include "net_nft/kernel_tables.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <libnftnl/chain.h>
#include <libnftnl/common.h>
#include <libnftnl/expr.h>
#include <libnftnl/rule.h>
#include <libnftnl/set.h>
#include <libnftnl/table.h>
#include <libnftnl/udata.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_conntrack_common.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "lib/unique_fd.h"
#include "net_nft/table_dump.h"

namespace quorvane::net_nft {
namespace {

using net_policy::IpCidr;
using net_policy::IpFamily;

// nft takes no longer comment than this.
constexpr std::size_t kCommentMax = NFTNL_UDATA_COMMENT_MAXLEN;
// Never wait long on the kernel's answer.
constexpr int kAnswerSeconds = 5;
// Size of the receive buffer: each recv reads at most one 64 KiB datagram, which may hold several
// netlink messages.
constexpr std::size_t kDatagramBytes = 64 * 1024;
// The kind of anonymous set nft makes: "__set%d" gets its number from the kernel.
constexpr const char* kAnonSetName = "__set%d";
// nft's ids of the address types and of big-endian keys, kept in the sets.
constexpr std::uint32_t kTypeIpv4 = 7;
constexpr std::uint32_t kTypeIpv6 = 8;
constexpr std::uint32_t kBigEndian = 2;

// C-string views of the shared comment and name constants, for libnftnl setters that take const
// char*; these views rely on each constant's data ending in a NUL.
constexpr const char* kLoopback = kLoopbackComment.data();
constexpr const char* kLoopbackResolver = kLoopbackResolverComment.data();
constexpr const char* kReplies = kRepliesComment.data();
constexpr const char* kNetOffDrop = kNetOffDropComment.data();
constexpr const char* kOffListDrop = kOffListDropComment.data();
constexpr const char* kDns = kDnsComment.data();
constexpr const char* kDyn = kDynComment.data();
// The two dynamic sets: index 0 holds IPv4 keys and index 1 IPv6 keys, the order that load and
// add_elements both follow.
constexpr const char* kDynSets[] = {kDynSetNames[0].data(), kDynSetNames[1].data()};
constexpr const char* kConfine = kConfineChain.data();
constexpr const char* kOut = kOutChain.data();

// Deleters, so that each libnftnl object is released with its own free function when its
// unique_ptr goes away.
struct TableFree {
  void operator()(nftnl_table* t) const { nftnl_table_free(t); }
};
struct ChainFree {
  void operator()(nftnl_chain* c) const { nftnl_chain_free(c); }
};
struct RuleFree {
  void operator()(nftnl_rule* r) const { nftnl_rule_free(r); }
};
struct SetFree {
  void operator()(nftnl_set* s) const { nftnl_set_free(s); }
};
struct UdataFree {
  void operator()(nftnl_udata_buf* b) const { nftnl_udata_buf_free(b); }
};
using Table = std::unique_ptr<nftnl_table, TableFree>;
using Chain = std::unique_ptr<nftnl_chain, ChainFree>;
using Rule = std::unique_ptr<nftnl_rule, RuleFree>;
using Set = std::unique_ptr<nftnl_set, SetFree>;
using Udata = std::unique_ptr<nftnl_udata_buf, UdataFree>;

// A comment record as nft keeps it (kind, length with the ending NUL, text).
Udata comment_data(std::uint8_t kind, std::string_view text) {
  // The buffer is sized to the largest userdata nft allows; if the text plus its NUL does not fit,
  // the put fails and a null buffer is returned for the caller to check.
  Udata buf(nftnl_udata_buf_alloc(NFT_USERDATA_MAXLEN));
  if (buf && !nftnl_udata_put_strz(buf.get(), kind, std::string(text).c_str())) buf.reset();
  return buf;
}

// The messages of one transaction, one after the other.
class Writer {
 public:
  // `seq` is the first sequence number; every frame and message takes the next one, so with seq 1
  // the begin frame gets 1 and the first message gets 2.
  explicit Writer(std::uint32_t seq) : seq_(seq) {}

  template <class Build>
  void add(std::uint16_t type, std::uint16_t flags, std::size_t room, Build build) {
    // `room` is the caller's estimate of the payload; the header and 256 spare bytes are added so
    // the build callback can write into the vector without running past it.
    std::vector<char> buf(room + MNL_NLMSG_HDRLEN + 256);
    nlmsghdr* nlh = nftnl_nlmsg_build_hdr(buf.data(), type, NFPROTO_INET, flags, seq_++);
    build(nlh);
    // Only the aligned message length is copied, so the next message starts on a netlink boundary.
    out_.append(buf.data(), NLMSG_ALIGN(nlh->nlmsg_len));
  }
  // begin must run before the first add and end after the last, so that the kernel takes every
  // message as one transaction.
  void begin() { frame(true); }
  void end() { frame(false); }
  // Moves the bytes out; the writer's buffer is left in a moved-from state.
  std::string take() { return std::move(out_); }

 private:
  // A batch frame carries no payload, so 64 bytes is room enough for it.
  void frame(bool begin) {
    std::array<char, 64> buf{};
    nlmsghdr* nlh = begin ? nftnl_batch_begin(buf.data(), seq_++) : nftnl_batch_end(buf.data(), seq_++);
    out_.append(buf.data(), NLMSG_ALIGN(nlh->nlmsg_len));
  }

  std::uint32_t seq_;
  std::string out_;
};

// ---- expressions ----

void add_expr(nftnl_rule* r, const char* name, const std::function<void(nftnl_expr*)>& set) {
  // Once added, the expression belongs to the rule and is freed with it.
  nftnl_expr* e = nftnl_expr_alloc(name);
  set(e);
  nftnl_rule_add_expr(r, e);
}

// Loads the meta key into register 1, where the cmp or lookup that follows reads it.
void meta(nftnl_rule* r, std::uint32_t key) {
  add_expr(r, "meta", [&](nftnl_expr* e) {
    nftnl_expr_set_u32(e, NFTNL_EXPR_META_KEY, key);
    nftnl_expr_set_u32(e, NFTNL_EXPR_META_DREG, NFT_REG_1);
  });
}

// Compares `len` bytes of register 1 with `data` using `op`.
void cmp(nftnl_rule* r, std::uint32_t op, const void* data, std::uint32_t len) {
  add_expr(r, "cmp", [&](nftnl_expr* e) {
    nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_SREG, NFT_REG_1);
    nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_OP, op);
    nftnl_expr_set(e, NFTNL_EXPR_CMP_DATA, data, len);
  });
}

// Copies `len` bytes, starting `offset` bytes into the header chosen by `base`, into register 1.
void payload(nftnl_rule* r, std::uint32_t base, std::uint32_t offset, std::uint32_t len) {
  add_expr(r, "payload", [&](nftnl_expr* e) {
    nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_DREG, NFT_REG_1);
    nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_BASE, base);
    nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_OFFSET, offset);
    nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_LEN, len);
  });
}

// Computes register 1 = (register 1 & mask) ^ 0; the XOR operand comes from a 16-byte zero array,
// so `len` may be at most 16.
void bitwise(nftnl_rule* r, const void* mask, std::uint32_t len) {
  const std::array<std::uint8_t, 16> zero{};
  add_expr(r, "bitwise", [&](nftnl_expr* e) {
    nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_SREG, NFT_REG_1);
    nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_DREG, NFT_REG_1);
    nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_LEN, len);
    nftnl_expr_set(e, NFTNL_EXPR_BITWISE_MASK, mask, len);
    nftnl_expr_set(e, NFTNL_EXPR_BITWISE_XOR, zero.data(), len);
  });
}

// Starts at zero packets and bytes; read_rule_counters later reads the byte count back.
void counter(nftnl_rule* r) {
  add_expr(r, "counter", [](nftnl_expr* e) {
    nftnl_expr_set_u64(e, NFTNL_EXPR_CTR_PACKETS, 0);
    nftnl_expr_set_u64(e, NFTNL_EXPR_CTR_BYTES, 0);
  });
}

// Puts the verdict into the verdict register; `chain` is set only for jumps, such as load's jump
// to the confine chain.
void verdict(nftnl_rule* r, int code, const char* chain = nullptr) {
  add_expr(r, "immediate", [&](nftnl_expr* e) {
    nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_DREG, NFT_REG_VERDICT);
    nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_VERDICT, static_cast<std::uint32_t>(code));
    if (chain != nullptr) nftnl_expr_set_str(e, NFTNL_EXPR_IMM_CHAIN, chain);
  });
}

// `set_id` non-zero ties the lookup to a set created earlier in the same transaction, such as an
// anonymous set whose name the kernel fills in; zero looks the set up by name.
void lookup(nftnl_rule* r, const char* set, std::uint32_t set_id) {
  add_expr(r, "lookup", [&](nftnl_expr* e) {
    nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_SREG, NFT_REG_1);
    nftnl_expr_set_str(e, NFTNL_EXPR_LOOKUP_SET, set);
    if (set_id != 0) nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_SET_ID, set_id);
  });
}

// "oifname "lo"": the name as the kernel compares it, padded to its 16 bytes.
void oifname_lo(nftnl_rule* r) {
  meta(r, NFT_META_OIFNAME);
  std::array<char, 16> name{};
  std::memcpy(name.data(), "lo", 2);
  // The trailing zeros are compared as well, so only the exact name "lo" matches and not a longer
  // name that starts with it.
  cmp(r, NFT_CMP_EQ, name.data(), name.size());
}

// "ct state established,related".
void ct_established_related(nftnl_rule* r) {
  add_expr(r, "ct", [](nftnl_expr* e) {
    nftnl_expr_set_u32(e, NFTNL_EXPR_CT_KEY, NFT_CT_STATE);
    nftnl_expr_set_u32(e, NFTNL_EXPR_CT_DREG, NFT_REG_1);
  });
  // After masking, the register is non-zero exactly when the connection is established or related.
  const std::uint32_t mask = NF_CT_STATE_BIT(IP_CT_ESTABLISHED) | NF_CT_STATE_BIT(IP_CT_RELATED);
  bitwise(r, &mask, sizeof mask);
  const std::uint32_t zero = 0;
  cmp(r, NFT_CMP_NEQ, &zero, sizeof zero);
}

// Address length in bytes: 4 for IPv4, 16 for any other family.
std::uint32_t addr_len(IpFamily f) { return f == IpFamily::kV4 ? 4 : 16; }

// "ip daddr" / "ip6 daddr" loaded into the register, `len` bytes of it.
void daddr(nftnl_rule* r, IpFamily f, std::uint32_t len) {
  // An inet table sees both families, so the protocol is checked first; the destination address
  // lies 16 bytes into an IPv4 header and 24 bytes into an IPv6 header.
  meta(r, NFT_META_NFPROTO);
  const std::uint8_t proto = f == IpFamily::kV4 ? NFPROTO_IPV4 : NFPROTO_IPV6;
  cmp(r, NFT_CMP_EQ, &proto, sizeof proto);
  payload(r, NFT_PAYLOAD_NETWORK_HEADER, f == IpFamily::kV4 ? 16 : 24, len);
}

// "udp dport 53" / "tcp dport 53".
void dport_53(nftnl_rule* r, std::uint8_t l4) {
  // The L4 protocol is matched before the port is read; the destination port is the 2 bytes at
  // offset 2 of the transport header, compared in network order.
  meta(r, NFT_META_L4PROTO);
  cmp(r, NFT_CMP_EQ, &l4, sizeof l4);
  payload(r, NFT_PAYLOAD_TRANSPORT_HEADER, 2, 2);
  const std::uint16_t port = htons(53);
  cmp(r, NFT_CMP_EQ, &port, sizeof port);
}

using Bytes = std::array<std::uint8_t, 16>;

// Sets the top `prefix` bits, capped at 128; for example, prefix 20 gives ff ff f0 00 followed by
// zeros.
Bytes prefix_mask(const IpCidr& c) {
  Bytes m{};
  for (unsigned bit = 0; bit < c.prefix && bit < 128; ++bit) m[bit / 8] |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
  return m;
}

// The first and last address of a range.
std::pair<Bytes, Bytes> bounds(const IpCidr& c) {
  const Bytes m = prefix_mask(c);
  Bytes lo{};
  Bytes hi{};
  for (std::size_t i = 0; i < addr_len(c.family); ++i) {
    lo[i] = c.addr[i] & m[i];
    hi[i] = static_cast<std::uint8_t>(lo[i] | ~m[i]);
  }
  return {lo, hi};
}

// memcmp on big-endian bytes gives numeric order for addresses of the same length.
bool less(const Bytes& a, const Bytes& b, std::size_t len) { return std::memcmp(a.data(), b.data(), len) < 0; }

// a + 1; false when a is the last address.
bool next_address(Bytes& a, std::size_t len) {
  for (std::size_t i = len; i-- > 0;) {
    if (++a[i] != 0) return true;
  }
  return false;
}

// ---- what one transaction holds ----

class Encoder {
 public:
  // cgroup_id_ keeps a reference, so the CgroupIdOf must outlive the Encoder.
  Encoder(std::uint32_t seq, const CgroupIdOf& cgroup_id) : w_(seq), cgroup_id_(cgroup_id) {}

  // The first failing op ends the run with its error, and the bytes already written are never
  // returned.
  lib::Result<std::string> run(const TableBatch& batch) {
    w_.begin();
    for (const TableOp& op : batch) {
      if (auto r = one(op); !r.ok()) return r.error();
    }
    w_.end();
    return w_.take();
  }

 private:
  // Errors come only from table (a comment that does not fit) and from load (a missing control
  // group); every other path succeeds.
  lib::Result<bool> one(const TableOp& op) {
    switch (op.kind) {
      case TableOp::Kind::kDelete: {
        Table t(nftnl_table_alloc());
        nftnl_table_set_u32(t.get(), NFTNL_TABLE_FAMILY, NFPROTO_INET);
        nftnl_table_set_str(t.get(), NFTNL_TABLE_NAME, op.table.c_str());
        w_.add(NFT_MSG_DELTABLE, 0, 512, [&](nlmsghdr* h) { nftnl_table_nlmsg_build_payload(h, t.get()); });
        return true;
      }
      case TableOp::Kind::kCreate:
        // Create adds NLM_F_EXCL so that an existing table makes the kernel refuse the
        // transaction, while load passes only NLM_F_CREATE and reuses an existing table.
        return table(op.table, op.identity, NLM_F_CREATE | NLM_F_EXCL);
      case TableOp::Kind::kLoad:
        return load(op);
      case TableOp::Kind::kAddElements:
        return add_elements(op);
    }
    return true;
  }

  // The identity becomes a table comment of kIdentityCommentPrefix followed by the identity; an
  // empty identity leaves the table without a comment.
  lib::Result<bool> table(const std::string& name, const std::string& identity, std::uint16_t flags) {
    Table t(nftnl_table_alloc());
    nftnl_table_set_u32(t.get(), NFTNL_TABLE_FAMILY, NFPROTO_INET);
    nftnl_table_set_str(t.get(), NFTNL_TABLE_NAME, name.c_str());
    nftnl_table_set_u32(t.get(), NFTNL_TABLE_FLAGS, 0);
    if (!identity.empty()) {
      Udata c = comment_data(NFTNL_UDATA_TABLE_COMMENT, std::string(kIdentityCommentPrefix) + identity);
      if (!c) return lib::make_error("table comment too long");
      nftnl_table_set_data(t.get(), NFTNL_TABLE_USERDATA, nftnl_udata_buf_data(c.get()), nftnl_udata_buf_len(c.get()));
    }
    w_.add(NFT_MSG_NEWTABLE, flags, 1024, [&](nlmsghdr* h) { nftnl_table_nlmsg_build_payload(h, t.get()); });
    return true;
  }

  // A base chain hooks local output at priority 0 with an accept policy; a non-base chain is
  // reached only through a jump.
  void chain(const std::string& table_name, const char* name, bool base) {
    Chain c(nftnl_chain_alloc());
    nftnl_chain_set_u32(c.get(), NFTNL_CHAIN_FAMILY, NFPROTO_INET);
    nftnl_chain_set_str(c.get(), NFTNL_CHAIN_TABLE, table_name.c_str());
    nftnl_chain_set_str(c.get(), NFTNL_CHAIN_NAME, name);
    if (base) {
      nftnl_chain_set_u32(c.get(), NFTNL_CHAIN_HOOKNUM, NF_INET_LOCAL_OUT);
      nftnl_chain_set_s32(c.get(), NFTNL_CHAIN_PRIO, 0);
      nftnl_chain_set_str(c.get(), NFTNL_CHAIN_TYPE, "filter");
      nftnl_chain_set_u32(c.get(), NFTNL_CHAIN_POLICY, NF_ACCEPT);
    }
    w_.add(NFT_MSG_NEWCHAIN, NLM_F_CREATE, 1024,
           [&](nlmsghdr* h) { nftnl_chain_nlmsg_build_payload(h, c.get()); });
  }

  // A rule of `chain`, its statements made by `body`, with its comment.
  void rule(const std::string& table_name, const char* chain_name, const char* comment,
            const std::function<void(nftnl_rule*)>& body) {
    // Each rule is appended at the chain's end, so the order of rule calls is the order in which
    // the kernel evaluates the rules.
    Rule r(nftnl_rule_alloc());
    nftnl_rule_set_u32(r.get(), NFTNL_RULE_FAMILY, NFPROTO_INET);
    nftnl_rule_set_str(r.get(), NFTNL_RULE_TABLE, table_name.c_str());
    nftnl_rule_set_str(r.get(), NFTNL_RULE_CHAIN, chain_name);
    body(r.get());
    Udata c = comment_data(NFTNL_UDATA_RULE_COMMENT, comment);
    nftnl_rule_set_data(r.get(), NFTNL_RULE_USERDATA, nftnl_udata_buf_data(c.get()), nftnl_udata_buf_len(c.get()));
    w_.add(NFT_MSG_NEWRULE, NLM_F_CREATE | NLM_F_APPEND, 4096,
           [&](nlmsghdr* h) { nftnl_rule_nlmsg_build_payload(h, r.get()); });
  }

  // set_id_ gives each set of the transaction a distinct id starting at 1; the key byte-order
  // userdata records big-endian keys, as nft does for address sets.
  Set new_set(const std::string& table_name, const char* name, IpFamily f, std::uint32_t flags) {
    Set s(nftnl_set_alloc());
    nftnl_set_set_u32(s.get(), NFTNL_SET_FAMILY, NFPROTO_INET);
    nftnl_set_set_str(s.get(), NFTNL_SET_TABLE, table_name.c_str());
    nftnl_set_set_str(s.get(), NFTNL_SET_NAME, name);
    nftnl_set_set_u32(s.get(), NFTNL_SET_ID, ++set_id_);
    nftnl_set_set_u32(s.get(), NFTNL_SET_FLAGS, flags);
    nftnl_set_set_u32(s.get(), NFTNL_SET_KEY_TYPE, f == IpFamily::kV4 ? kTypeIpv4 : kTypeIpv6);
    nftnl_set_set_u32(s.get(), NFTNL_SET_KEY_LEN, addr_len(f));
    Udata u(nftnl_udata_buf_alloc(NFT_USERDATA_MAXLEN));
    nftnl_udata_put_u32(u.get(), NFTNL_UDATA_SET_KEYBYTEORDER, kBigEndian);
    nftnl_set_set_data(s.get(), NFTNL_SET_USERDATA, nftnl_udata_buf_data(u.get()), nftnl_udata_buf_len(u.get()));
    return s;
  }

  void send_set(nftnl_set* s) {
    w_.add(NFT_MSG_NEWSET, NLM_F_CREATE, 1024, [&](nlmsghdr* h) { nftnl_set_nlmsg_build_payload(h, s); });
  }

  void send_elements(nftnl_set* s, std::size_t count) {
    w_.add(NFT_MSG_NEWSETELEM, NLM_F_CREATE, 1024 + 256 * count,
           [&](nlmsghdr* h) { nftnl_set_elems_nlmsg_build_payload(h, s); });
  }

  // `open` marks an interval start that has no end element, used for a range that reaches the last
  // address; the interval-open flag is stored in the element's userdata.
  static void element(nftnl_set* s, const Bytes& key, std::size_t len, std::uint32_t flags, bool open = false) {
    nftnl_set_elem* e = nftnl_set_elem_alloc();
    nftnl_set_elem_set(e, NFTNL_SET_ELEM_KEY, key.data(), static_cast<std::uint32_t>(len));
    if (flags != 0) nftnl_set_elem_set_u32(e, NFTNL_SET_ELEM_FLAGS, flags);
    if (open) {
      Udata u(nftnl_udata_buf_alloc(NFT_USERDATA_MAXLEN));
      nftnl_udata_put_u32(u.get(), NFTNL_UDATA_SET_ELEM_FLAGS, NFTNL_SET_ELEM_F_INTERVAL_OPEN);
      nftnl_set_elem_set(e, NFTNL_SET_ELEM_USERDATA, nftnl_udata_buf_data(u.get()), nftnl_udata_buf_len(u.get()));
    }
    nftnl_set_elem_add(s, e);
  }

  // "ip daddr { ... }" as nft makes it: one address or range compared
  // directly, more looked up in an anonymous set (ranges merged where they
  // overlap or touch, as interval bounds); the rule's `rest` follows.
  void daddr_rule(const std::string& table_name, IpFamily f, const std::vector<IpCidr>& items, bool ranges,
                  const char* comment, const std::function<void(nftnl_rule*)>& rest) {
    // `full` is the address width in bits, 32 or 128.
    const std::uint32_t len = addr_len(f);
    const unsigned full = len * 8;
    if (items.size() == 1) {
      const IpCidr& c = items[0];
      rule(table_name, kConfine, comment, [&](nftnl_rule* r) {
        const auto [lo, hi] = bounds(c);
        // A full-length prefix is compared on every byte of the address.
        if (c.prefix >= full) {
          daddr(r, f, len);
          cmp(r, NFT_CMP_EQ, lo.data(), len);
        } else if (c.prefix % 8 == 0 && c.prefix > 0) {
          daddr(r, f, c.prefix / 8u);
          cmp(r, NFT_CMP_EQ, lo.data(), c.prefix / 8u);
        } else {
          // Any other prefix is masked before the compare; prefix 0 gives an all-zero mask and an
          // all-zero lo, so it matches every address of the family.
          daddr(r, f, len);
          const Bytes m = prefix_mask(c);
          bitwise(r, m.data(), len);
          cmp(r, NFT_CMP_EQ, lo.data(), len);
        }
        rest(r);
      });
      return;
    }
    // The anonymous set is constant; interval flags are added only when items are ranges.
    const std::uint32_t id_flags = NFT_SET_ANONYMOUS | NFT_SET_CONSTANT | (ranges ? std::uint32_t{NFT_SET_INTERVAL} : 0u);
    Set s = new_set(table_name, kAnonSetName, f, id_flags);
    std::size_t count = 0;
    // Without ranges, each item contributes only its first address, which is the address itself
    // for a full-length prefix.
    if (!ranges) {
      for (const IpCidr& c : items) {
        element(s.get(), bounds(c).first, len, 0);
        ++count;
      }
    } else {
      std::vector<std::pair<Bytes, Bytes>> spans;
      for (const IpCidr& c : items) spans.push_back(bounds(c));
      // Sorting by start address lets a single pass merge neighbouring ranges.
      std::sort(spans.begin(), spans.end(), [&](const auto& a, const auto& b) { return less(a.first, b.first, len); });
      std::vector<std::pair<Bytes, Bytes>> merged;
      for (const auto& sp : spans) {
        if (!merged.empty()) {
          Bytes after = merged.back().second;
          const bool touches = !next_address(after, len) || !less(after, sp.first, len);
          if (touches) {
            if (less(merged.back().second, sp.second, len)) merged.back().second = sp.second;
            continue;
          }
        }
        merged.push_back(sp);
      }
      const Bytes zero{};
      // Interval elements alternate between starts and ends; when the first range does not start
      // at zero, an end element at zero opens the list with the gap below it.
      if (less(zero, merged.front().first, len)) {
        element(s.get(), zero, len, NFT_SET_ELEM_INTERVAL_END);
        ++count;
      }
      for (const auto& [lo, hi] : merged) {
        Bytes end = hi;
        const bool closed = next_address(end, len);
        element(s.get(), lo, len, 0, !closed);
        ++count;
        if (closed) {
          element(s.get(), end, len, NFT_SET_ELEM_INTERVAL_END);
          ++count;
        }
      }
    }
    nftnl_set_set_u32(s.get(), NFTNL_SET_DESC_SIZE, static_cast<std::uint32_t>(count));
    // The lookup refers to the anonymous set by this id, because the kernel chooses its final
    // name.
    const std::uint32_t id = nftnl_set_get_u32(s.get(), NFTNL_SET_ID);
    // The set is sent before its elements, and both before the rule that looks them up.
    send_set(s.get());
    send_elements(s.get(), count);
    rule(table_name, kConfine, comment, [&](nftnl_rule* r) {
      daddr(r, f, len);
      lookup(r, kAnonSetName, id);
      rest(r);
    });
  }

  void dns_rules(const std::string& table_name, const std::vector<std::string>& resolvers) {
    // Resolvers are split by family; each non-empty family gets one UDP rule and one TCP rule, so
    // at most four DNS rules are made.
    const ResolverLists lists = split_resolvers(resolvers);
    for (const auto* list : {&lists.v4, &lists.v6}) {
      if (list->empty()) continue;
      std::vector<IpCidr> items;
      for (const std::string& a : *list) items.push_back(*net_policy::parse_cidr(a));
      const IpFamily f = items[0].family;
      for (const std::uint8_t l4 : {std::uint8_t{IPPROTO_UDP}, std::uint8_t{IPPROTO_TCP}}) {
        daddr_rule(table_name, f, items, false, kDns, [&](nftnl_rule* r) {
          dport_53(r, l4);
          verdict(r, NF_ACCEPT);
        });
      }
    }
  }

  // CIDRs are split by family, and each non-empty family becomes one accept rule, a single match
  // or a merged interval set.
  void range_rules(const std::string& table_name, const std::vector<IpCidr>& cidrs) {
    std::vector<IpCidr> v4;
    std::vector<IpCidr> v6;
    for (const IpCidr& c : cidrs) (c.family == IpFamily::kV4 ? v4 : v6).push_back(c);
    if (!v4.empty()) {
      daddr_rule(table_name, IpFamily::kV4, v4, true, kAllowlistV4Comment.data(), [](nftnl_rule* r) { verdict(r, NF_ACCEPT); });
    }
    if (!v6.empty()) {
      daddr_rule(table_name, IpFamily::kV6, v6, true, kAllowlistV6Comment.data(), [](nftnl_rule* r) { verdict(r, NF_ACCEPT); });
    }
  }

  void accept_rule(const std::string& t, const char* comment, const std::function<void(nftnl_rule*)>& match) {
    rule(t, kConfine, comment, [&](nftnl_rule* r) {
      match(r);
      verdict(r, NF_ACCEPT);
    });
  }

  // Order within the transaction: table, dynamic sets, chains, then the confine rules (loopback,
  // replies, DNS, dynamic sets, ranges, final drop), and last the output rule that sends the
  // control group's traffic on.
  lib::Result<bool> load(const TableOp& op) {
    const std::string& t = op.table;
    const RuleSet& rs = op.rules;
    // The control group is resolved before anything is written, so a missing group fails the op
    // without writing any message.
    const std::optional<std::uint64_t> group = cgroup_id_(rs.cgroup_path);
    if (!group) return lib::make_error("no control group at " + rs.cgroup_path);
    if (auto r = table(t, op.identity, NLM_F_CREATE); !r.ok()) return r;
    // Every kind except metering confines traffic through the confine chain.
    const bool confines = rs.kind != RuleSetKind::kMetering;
    if (rs.kind == RuleSetKind::kDomainAllowlist) {
      for (int i = 0; i < 2; ++i) {
        // Timeout sets let the elements added later by add_elements expire on their own; here the
        // sets are created empty.
        Set s = new_set(t, kDynSets[i], i == 0 ? IpFamily::kV4 : IpFamily::kV6, NFT_SET_TIMEOUT);
        send_set(s.get());
      }
    }
    // The confine chain is created before the output rule whose jump refers to it.
    if (confines) chain(t, kConfine, false);
    chain(t, kOut, true);
    if (confines) {
      accept_rule(t, rs.kind == RuleSetKind::kCidrAllowlist ? kLoopbackResolver : kLoopback, oifname_lo);
      accept_rule(t, kReplies, ct_established_related);
      // The plain confine kind gets no DNS or range rules; its traffic falls straight through to
      // the drop.
      if (rs.kind != RuleSetKind::kConfine) dns_rules(t, rs.resolvers);
      if (rs.kind == RuleSetKind::kDomainAllowlist) {
        for (int i = 0; i < 2; ++i) {
          const IpFamily f = i == 0 ? IpFamily::kV4 : IpFamily::kV6;
          accept_rule(t, kDyn, [&](nftnl_rule* r) {
            daddr(r, f, addr_len(f));
            lookup(r, kDynSets[i], 0);
          });
        }
      }
      if (rs.kind != RuleSetKind::kConfine) range_rules(t, rs.cidrs);
      // The final drop counts what it rejects; read_rule_counters takes the denied bytes from this
      // counted drop rule.
      rule(t, kConfine, rs.kind == RuleSetKind::kConfine ? kNetOffDrop : kOffListDrop, [](nftnl_rule* r) {
        counter(r);
        verdict(r, NF_DROP);
      });
    }
    const char* out_comment = rs.kind == RuleSetKind::kConfine    ? kNetOffOutComment.data()
                              : rs.kind == RuleSetKind::kMetering ? kMeteringOutComment.data()
                                                                  : kAllowlistOutComment.data();
    rule(t, kOut, out_comment, [&](nftnl_rule* r) {
      // Matches sockets whose cgroup v2 id, at the level of the path, equals the id resolved
      // above; the id is compared as 8 bytes.
      add_expr(r, "socket", [&](nftnl_expr* e) {
        nftnl_expr_set_u32(e, NFTNL_EXPR_SOCKET_KEY, NFT_SOCKET_CGROUPV2);
        nftnl_expr_set_u32(e, NFTNL_EXPR_SOCKET_DREG, NFT_REG_1);
        nftnl_expr_set_u32(e, NFTNL_EXPR_SOCKET_LEVEL, cgroup_level(rs.cgroup_path));
      });
      const std::uint64_t id = *group;
      cmp(r, NFT_CMP_EQ, &id, sizeof id);
      counter(r);
      // Confining kinds jump to the confine chain after counting, while metering only counts and
      // accepts.
      if (confines) {
        verdict(r, NFT_JUMP, kConfine);
      } else {
        verdict(r, NF_ACCEPT);
      }
    });
    return true;
  }

  // Elements go to the existing dynamic sets by name, one message per family that has any
  // elements; timeouts are converted from seconds to milliseconds, so 300 becomes 300000.
  lib::Result<bool> add_elements(const TableOp& op) {
    for (int i = 0; i < 2; ++i) {
      const IpFamily f = i == 0 ? IpFamily::kV4 : IpFamily::kV6;
      Set s(nftnl_set_alloc());
      nftnl_set_set_u32(s.get(), NFTNL_SET_FAMILY, NFPROTO_INET);
      nftnl_set_set_str(s.get(), NFTNL_SET_TABLE, op.table.c_str());
      nftnl_set_set_str(s.get(), NFTNL_SET_NAME, kDynSets[i]);
      std::size_t count = 0;
      for (const DynElement& d : op.elements) {
        if (d.address.family != f) continue;
        const std::string comment = element_comment(d.name);
        // The limit counts the ending NUL, so the text must be strictly shorter than kCommentMax.
        if (comment.size() >= kCommentMax) return lib::make_error("element comment too long");
        nftnl_set_elem* e = nftnl_set_elem_alloc();
        nftnl_set_elem_set(e, NFTNL_SET_ELEM_KEY, d.address.addr.data(), addr_len(f));
        nftnl_set_elem_set_u64(e, NFTNL_SET_ELEM_TIMEOUT, std::uint64_t{d.timeout_secs} * 1000u);
        Udata c = comment_data(NFTNL_UDATA_SET_ELEM_COMMENT, comment);
        nftnl_set_elem_set(e, NFTNL_SET_ELEM_USERDATA, nftnl_udata_buf_data(c.get()), nftnl_udata_buf_len(c.get()));
        nftnl_set_elem_add(s.get(), e);
        ++count;
      }
      if (count > 0) send_elements(s.get(), count);
    }
    return true;
  }

  Writer w_;
  const CgroupIdOf& cgroup_id_;
  std::uint32_t set_id_ = 0;
};

// Answers wait at most kAnswerSeconds; NETLINK_CAP_ACK keeps the kernel from echoing the refused
// request inside an error answer. Failures of either option are ignored.
lib::UniqueFd open_socket() {
  lib::UniqueFd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER));
  if (!sock) return sock;
  const timeval bound{kAnswerSeconds, 0};
  (void)::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  const int one = 1;
  (void)::setsockopt(sock.get(), SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
  return sock;
}

// A zeroed sockaddr_nl addresses the kernel; true only when the whole buffer went out in one
// sendto.
bool send_all(int fd, std::string_view bytes) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  const ssize_t n = ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  return n == static_cast<ssize_t>(bytes.size());
}

// Reads answers until `each` says the last one came (true) or one cannot be
// read; `each` gets every message of a datagram (header included).
lib::Result<bool> read_answers(int fd, const std::function<std::optional<bool>(const nlmsghdr&, std::string_view)>& each) {
  // A callback result of nullopt keeps reading; any value stops the read and becomes its result.
  std::vector<char> buf(kDatagramBytes);
  while (true) {
    auto received = receive_from_kernel(fd, buf);
    if (!received) return received.error();
    std::string_view data = *received;
    while (data.size() >= sizeof(nlmsghdr)) {
      nlmsghdr h{};
      std::memcpy(&h, data.data(), sizeof h);
      // A length shorter than a header or past the received data ends the read with an error
      // rather than a read past the buffer.
      if (h.nlmsg_len < sizeof h || h.nlmsg_len > data.size()) return lib::make_error("unreadable answer from the kernel");
      if (const auto last = each(h, data.substr(0, h.nlmsg_len))) return *last;
      // Advances by the aligned length; the min covers a final message that has no trailing
      // padding.
      data.remove_prefix(std::min<std::size_t>(data.size(), NLMSG_ALIGN(h.nlmsg_len)));
    }
  }
}

// The error field follows the header: 0 is a plain acknowledgement and a negative errno is a
// refusal; a message too short to hold it yields -EBADMSG.
int error_code(std::string_view message) {
  nlmsgerr e{};
  if (message.size() < NLMSG_HDRLEN + sizeof(int)) return -EBADMSG;
  std::memcpy(&e.error, message.data() + NLMSG_HDRLEN, sizeof(int));
  return e.error;
}

}  // namespace

// The cgroup id is the inode number of the cgroup's directory under kCgroupMount; a slash is added
// when the path lacks one, and a missing path or a non-directory gives nullopt.
std::optional<std::uint64_t> cgroup_id_under_mount(std::string_view cgroup_path) {
  std::string path(kCgroupMount);
  if (!cgroup_path.starts_with('/')) path += '/';
  path += cgroup_path;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_ino);
}

// Encodes without sending, with the caller's first sequence number and cgroup lookup.
lib::Result<std::string> encode_batch(const TableBatch& batch, std::uint32_t seq, const CgroupIdOf& cgroup_id) {
  return Encoder(seq, cgroup_id).run(batch);
}

lib::Result<bool> commit_batch(const TableBatch& batch) {
  constexpr std::uint32_t kFirstSeq = 1;
  auto encoded = encode_batch(batch, kFirstSeq, cgroup_id_under_mount);
  if (!encoded.ok()) return false;  // what nft refuses to load as well
  std::string bytes = std::move(encoded).value();
  // The last change asks for an answer, so a taken transaction says so.
  std::uint32_t last_seq = 0;
  std::size_t last_at = std::string::npos;
  for (std::size_t at = 0; at + sizeof(nlmsghdr) <= bytes.size();) {
    nlmsghdr h{};
    std::memcpy(&h, bytes.data() + at, sizeof h);
    if (h.nlmsg_type != NFNL_MSG_BATCH_BEGIN && h.nlmsg_type != NFNL_MSG_BATCH_END) {
      last_seq = h.nlmsg_seq;
      last_at = at;
    }
    at += NLMSG_ALIGN(h.nlmsg_len);
  }
  if (last_at == std::string::npos) return true;  // nothing to change
  {
    nlmsghdr h{};
    std::memcpy(&h, bytes.data() + last_at, sizeof h);
    // The ACK flag is set in place in the encoded bytes, leaving the rest untouched.
    h.nlmsg_flags |= NLM_F_ACK;
    std::memcpy(bytes.data() + last_at, &h, sizeof h);
  }
  lib::UniqueFd sock = open_socket();
  if (!sock) return lib::make_error(std::string("no netlink socket: ") + std::strerror(errno));
  // The send buffer is sized to the batch plus headroom so that it goes out in one datagram;
  // SO_SNDBUFFORCE may be refused without privilege, so SO_SNDBUF is tried instead.
  const int room = static_cast<int>(bytes.size() + 4096);
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room) != 0) {
    (void)::setsockopt(sock.get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  }
  if (!send_all(sock.get(), bytes)) return lib::make_error(std::string("send to the kernel: ") + std::strerror(errno));
  // The kernel handles the whole transaction within the send: every
  // answer is queued by the time it returns. One answer for each refused
  // change, one for the last change (asked for), and one for the batch's
  // start when the commit itself failed.
  bool refused = false;
  bool last_answered = false;
  bool any = false;
  std::vector<char> buf(kDatagramBytes);
  while (true) {
    // Non-blocking receives drain the answers already queued; EAGAIN means none are left, while
    // EINTR retries.
    const ssize_t n = ::recv(sock.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) return lib::make_error(std::string("no answer from the kernel: ") + std::strerror(errno));
    std::string_view data(buf.data(), static_cast<std::size_t>(n));
    while (data.size() >= sizeof(nlmsghdr)) {
      nlmsghdr h{};
      std::memcpy(&h, data.data(), sizeof h);
      if (h.nlmsg_len < sizeof h || h.nlmsg_len > data.size()) return lib::make_error("unreadable answer from the kernel");
      if (h.nlmsg_type == NLMSG_ERROR) {
        any = true;
        if (error_code(data.substr(0, h.nlmsg_len)) != 0) refused = true;
        if (h.nlmsg_seq == last_seq) last_answered = true;
      }
      data.remove_prefix(std::min<std::size_t>(data.size(), NLMSG_ALIGN(h.nlmsg_len)));
    }
  }
  // Any refusal wins, even if the last change was also acknowledged; success needs the last
  // change's acknowledgement with no refusal.
  if (refused) return false;
  if (last_answered) return true;
  return lib::make_error(any ? "the kernel did not answer the transaction's end" : "no answer from the kernel");
}

// Yields an empty optional when the table does not exist, and its comment when it does.
lib::Result<std::optional<std::string>> inet_table_comment(const std::string& table) {
  lib::UniqueFd sock = open_socket();
  if (!sock) return lib::make_error(std::string("no netlink socket: ") + std::strerror(errno));
  constexpr std::uint32_t kSeq = 1;
  std::array<char, 512> buf{};
  Table t(nftnl_table_alloc());
  nftnl_table_set_u32(t.get(), NFTNL_TABLE_FAMILY, NFPROTO_INET);
  nftnl_table_set_str(t.get(), NFTNL_TABLE_NAME, table.c_str());
  nlmsghdr* nlh = nftnl_nlmsg_build_hdr(buf.data(), NFT_MSG_GETTABLE, NFPROTO_INET, NLM_F_ACK, kSeq);
  nftnl_table_nlmsg_build_payload(nlh, t.get());
  if (!send_all(sock.get(), std::string_view(buf.data(), nlh->nlmsg_len))) {
    return lib::make_error(std::string("send to the kernel: ") + std::strerror(errno));
  }
  std::optional<std::string> comment;
  std::optional<int> failed;
  auto read = read_answers(sock.get(), [&](const nlmsghdr& h, std::string_view message) -> std::optional<bool> {
    // A message with another sequence number stops the read with false, which becomes the
    // unreadable-answer error below; an unreadable table message does the same.
    if (h.nlmsg_seq != kSeq) return false;
    if (h.nlmsg_type == NLMSG_ERROR) {
      if (const int code = error_code(message); code != 0) failed = code;
      // The acknowledgement, asked for with NLM_F_ACK, ends the read; a non-zero code is kept in
      // `failed`.
      return true;
    }
    TableComments found;
    if (!read_table_message(message, found)) return false;
    if (const auto it = found.find(table); it != found.end()) comment = it->second;
    // nullopt keeps reading until the acknowledgement arrives after the table message.
    return std::nullopt;
  });
  if (!read.ok()) return read.error();
  if (!*read) return lib::make_error("unreadable answer from the kernel");
  if (failed) {
    // ENOENT means there is no such table, which is not treated as an error.
    if (*failed == -ENOENT) return std::optional<std::string>();
    return lib::make_error(std::string("the kernel refused to name the table: ") + std::strerror(-*failed));
  }
  if (!comment) return lib::make_error("the kernel named no table");
  return comment;
}

// Returns false only for a message that cannot be parsed; non-rule messages and tables without
// kTablePrefix are skipped with true.
bool read_rule_counters(std::string_view message, NftCounters& out) {
  nlmsghdr h{};
  if (message.size() < sizeof h) return false;
  std::memcpy(&h, message.data(), sizeof h);
  // The message type carries the nftables subsystem in its high byte and the message kind in its
  // low byte.
  if (h.nlmsg_type != ((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWRULE)) return true;
  // libnftnl reads the message in place: an aligned copy of it.
  std::vector<std::uint64_t> copy((message.size() + 7) / 8);
  std::memcpy(copy.data(), message.data(), message.size());
  Rule r(nftnl_rule_alloc());
  if (nftnl_rule_nlmsg_parse(reinterpret_cast<const nlmsghdr*>(copy.data()), r.get()) < 0) return false;
  const char* table = nftnl_rule_get_str(r.get(), NFTNL_RULE_TABLE);
  const char* chain = nftnl_rule_get_str(r.get(), NFTNL_RULE_CHAIN);
  if (table == nullptr || chain == nullptr) return false;
  if (!std::string_view(table).starts_with(kTablePrefix)) return true;
  // The table's entry is created here even when the rule has no counter.
  TableCounters& counters = out[table];
  std::optional<std::uint64_t> bytes;
  bool drops = false;
  nftnl_expr_iter* it = nftnl_expr_iter_create(r.get());
  if (it == nullptr) return false;
  for (nftnl_expr* e = nftnl_expr_iter_next(it); e != nullptr; e = nftnl_expr_iter_next(it)) {
    const std::string_view name = nftnl_expr_get_str(e, NFTNL_EXPR_NAME);
    // Only the rule's first counter is read.
    if (name == "counter" && !bytes) bytes = nftnl_expr_get_u64(e, NFTNL_EXPR_CTR_BYTES);
    if (name == "immediate" && nftnl_expr_is_set(e, NFTNL_EXPR_IMM_VERDICT) &&
        static_cast<int>(nftnl_expr_get_u32(e, NFTNL_EXPR_IMM_VERDICT)) == NF_DROP) {
      drops = true;
    }
  }
  nftnl_expr_iter_destroy(it);
  if (!bytes) return true;
  // Denied bytes come from the counted drop rule in the confine chain, and sent bytes from the
  // output chain's counted rule; when several match, the last one read wins.
  if (std::string_view(chain) == kConfineChain && drops) counters.tx_denied_bytes = *bytes;
  if (std::string_view(chain) == kOutChain) counters.tx_bytes = *bytes;
  return true;
}

// Dumps every inet rule and feeds each message to read_rule_counters; nullopt when the dump fails
// or a message cannot be parsed.
std::optional<NftCounters> dump_rule_counters() {
  constexpr std::uint32_t kSeq = 1;
  std::array<char, 256> buf{};
  nlmsghdr* nlh = nftnl_nlmsg_build_hdr(buf.data(), NFT_MSG_GETRULE, NFPROTO_INET, NLM_F_DUMP, kSeq);
  NftCounters out;
  if (!run_dump(std::string_view(buf.data(), nlh->nlmsg_len), kSeq,
                [&](std::string_view message) { return read_rule_counters(message, out); })) {
    return std::nullopt;
  }
  return out;
}

}  // namespace quorvane::net_nft
