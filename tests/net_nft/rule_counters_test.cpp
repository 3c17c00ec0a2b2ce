// Reading every tab's byte counters from the kernel's dump of the rules:
// chain "out" gives what the tab sent, the counted drop of chain "confine"
// what was refused; other tables are passed over, and a dump that is not
// whole is refused as a whole.
#include <gtest/gtest.h>
#include <libnftnl/expr.h>
#include <libnftnl/rule.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netlink.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "net_nft/kernel_tables.h"
#include "net_nft/table_dump.h"

namespace nn = quorvane::net_nft;

namespace {

// Each built message carries this sequence number, and read() hands read_dump the same value, so
// every message matches the dump it is read as.
constexpr std::uint32_t kSeq = 3;

// One expression of a rule: "counter" becomes a counter carrying these bytes (packets are always
// 1), and any other kind becomes an immediate verdict.
struct Step {
  const char* kind;  // "counter", "accept", "drop", "jump"
  std::uint64_t bytes = 0;
};

// A NEWRULE message as the kernel dumps it.
std::string rule(const char* table, const char* chain, const std::vector<Step>& steps) {
  // The rule is built with libnftnl and framed as a multipart NEWRULE, the way a dump delivers it;
  // the returned bytes are padded to NLMSG_ALIGN so several messages can be joined into one
  // datagram.
  nftnl_rule* r = nftnl_rule_alloc();
  nftnl_rule_set_u32(r, NFTNL_RULE_FAMILY, NFPROTO_INET);
  nftnl_rule_set_str(r, NFTNL_RULE_TABLE, table);
  nftnl_rule_set_str(r, NFTNL_RULE_CHAIN, chain);
  for (const Step& s : steps) {
    const bool counter = std::strcmp(s.kind, "counter") == 0;
    nftnl_expr* e = nftnl_expr_alloc(counter ? "counter" : "immediate");
    if (counter) {
      nftnl_expr_set_u64(e, NFTNL_EXPR_CTR_BYTES, s.bytes);
      nftnl_expr_set_u64(e, NFTNL_EXPR_CTR_PACKETS, 1);
    } else {
      nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_DREG, NFT_REG_VERDICT);
      const std::string_view v = s.kind;
      // Anything that is neither "accept" nor "drop" is taken as a jump, and that jump always
      // targets chain "confine".
      nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_VERDICT,
                         static_cast<std::uint32_t>(v == "accept" ? NF_ACCEPT : v == "drop" ? NF_DROP : NFT_JUMP));
      if (v == "jump") nftnl_expr_set_str(e, NFTNL_EXPR_IMM_CHAIN, "confine");
    }
    nftnl_rule_add_expr(r, e);
  }
  std::vector<char> buf(4096);
  nlmsghdr* h = nftnl_nlmsg_build_hdr(buf.data(), NFT_MSG_NEWRULE, NFPROTO_INET, NLM_F_MULTI, kSeq);
  nftnl_rule_nlmsg_build_payload(h, r);
  nftnl_rule_free(r);
  return std::string(buf.data(), NLMSG_ALIGN(h->nlmsg_len));
}

// NLMSG_DONE followed by an int error code: 0 marks a complete dump, and a negative errno marks a
// dump the kernel did not finish.
std::string done_message(int error) {
  nlmsghdr h{static_cast<std::uint32_t>(NLMSG_HDRLEN + sizeof error), NLMSG_DONE, NLM_F_MULTI, kSeq, 0};
  std::string out(reinterpret_cast<const char*>(&h), sizeof h);
  out.append(reinterpret_cast<const char*>(&error), sizeof error);
  return out;
}

// Succeeds only if every message parses and the DONE message was reached; a datagram that stops
// early leaves done false.
bool read(const std::string& datagram, nn::NftCounters& out) {
  bool done = false;
  return nn::read_dump(datagram, kSeq, [&](std::string_view m) { return nn::read_rule_counters(m, out); }, done) &&
         done;
}

}  // namespace

// Table "filter" is skipped, though its out chain counts 999. For quorvane_a the result is 4096,
// not 4097, so the second counter in that rule is not added. quorvane_m's confine counter ends in
// accept, not drop, so its refused bytes stay 0. quorvane_n has no counter but still appears, as
// {0, 0}.
TEST(RuleCounters, OutGivesSentBytesAndTheCountedDropOfConfineTheRefused) {
  const std::string rules =
      rule("filter", "out", {{"counter", 999}}) + rule("quorvane_a", "confine", {{"accept"}}) +
      rule("quorvane_a", "confine", {{"counter", 120}, {"drop"}}) +
      rule("quorvane_a", "out", {{"counter", 4096}, {"counter", 1}, {"jump"}}) +
      rule("quorvane_m", "out", {{"counter", 300}, {"accept"}}) + rule("quorvane_m", "out", {{"counter", 310}}) +
      rule("quorvane_m", "confine", {{"counter", 77}, {"accept"}}) + rule("quorvane_n", "out", {{"accept"}});
  nn::NftCounters got;
  ASSERT_TRUE(read(rules + done_message(0), got));
  EXPECT_EQ(got, (nn::NftCounters{{"quorvane_a", {4096, 120}}, {"quorvane_m", {310, 0}}, {"quorvane_n", {0, 0}}}));
}

// Each DONE carrying an interruption errno rejects the whole read, and so does a message with its
// last 12 bytes removed.
TEST(RuleCounters, ADumpThatIsNotWholeIsRefused) {
  const std::string rules = rule("quorvane_a", "out", {{"counter", 5}});
  for (const int error : {-EINTR, -ENOBUFS, -EAGAIN}) {
    nn::NftCounters got;
    EXPECT_FALSE(read(rules + done_message(error), got)) << error;
  }
  nn::NftCounters got;
  EXPECT_FALSE(read(rules.substr(0, rules.size() - 12), got)) << "a message cut short";
}
