// Reading the kernel's dump of the inet tables: each table's name and
// comment, the end of the dump, and every answer that is not a whole dump
// (an error, another request's answer, a dump the tables changed under, a
// cut message) refused, so the caller lists another way.
#include "net_nft/table_dump.h"

#include <gtest/gtest.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace nn = quorvane::net_nft;

namespace {

constexpr std::uint32_t kSeq = 7;

std::string attr(std::uint16_t type, const std::string& value) {
  nlattr a{static_cast<std::uint16_t>(sizeof(nlattr) + value.size()), type};
  std::string out;
  out.append(reinterpret_cast<const char*>(&a), sizeof a);
  out += value;
  out.resize(NLA_ALIGN(out.size()), '\0');
  return out;
}

std::string message(std::uint16_t type, const std::string& body, std::uint32_t seq = kSeq) {
  nlmsghdr h{static_cast<std::uint32_t>(NLMSG_HDRLEN + body.size()), type, NLM_F_MULTI, seq, 0};
  std::string out(reinterpret_cast<const char*>(&h), sizeof h);
  out += body;
  out.resize(NLMSG_ALIGN(out.size()), '\0');
  return out;
}

// A NEWTABLE message; `comment` as the kernel keeps it (kind 0, its length
// with the ending NUL, the text), after another user data record.
std::string table(const std::string& name, const char* comment) {
  nfgenmsg g{NFPROTO_INET, NFNETLINK_V0, 0};
  std::string body(reinterpret_cast<const char*>(&g), sizeof g);
  body += attr(NFTA_TABLE_NAME, name + std::string(1, '\0'));
  body += attr(NFTA_TABLE_FLAGS, std::string(4, '\0'));
  if (comment != nullptr) {
    std::string data = std::string("\x07\x02xy", 4);  // another kind first
    data += '\0';
    data += static_cast<char>(std::strlen(comment) + 1);
    data += comment;
    data += '\0';
    body += attr(NFTA_TABLE_USERDATA, data);
  }
  return message((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWTABLE, body);
}

std::string done_message(std::uint32_t seq = kSeq, int error = 0) {
  return message(NLMSG_DONE, std::string(reinterpret_cast<const char*>(&error), sizeof error), seq);
}

std::string error_message(int error) {
  std::string body(reinterpret_cast<const char*>(&error), sizeof error);
  body += std::string(sizeof(nlmsghdr), '\0');
  return message(NLMSG_ERROR, body);
}

}  // namespace

TEST(TableDump, NamesAndCommentsUntilTheEnd) {
  nn::TableComments out;
  bool done = false;
  ASSERT_TRUE(nn::read_table_dump(table("quorvane_a1", "quorvane-owner d1") + table("other", nullptr), kSeq, out, done));
  EXPECT_FALSE(done);
  ASSERT_TRUE(nn::read_table_dump(table("quorvane_b2", "quorvane metering") + done_message(), kSeq, out, done));
  EXPECT_TRUE(done);
  EXPECT_EQ(out, (nn::TableComments{{"quorvane_a1", "quorvane-owner d1"}, {"other", ""}, {"quorvane_b2", "quorvane metering"}}));
}

TEST(TableDump, WhatIsNoWholeDumpIsRefused) {
  const std::string cut = table("quorvane_a1", "quorvane-owner d1");
  std::string interrupted = done_message();
  reinterpret_cast<nlmsghdr*>(interrupted.data())->nlmsg_flags |= NLM_F_DUMP_INTR;
  std::string bad_attr = table("quorvane_a1", nullptr);
  reinterpret_cast<nlattr*>(bad_attr.data() + NLMSG_HDRLEN + sizeof(nfgenmsg))->nla_len = 0xfff0;
  struct Case {
    const char* what;
    std::string datagram;
  };
  const Case cases[] = {
      {"the kernel's refusal", error_message(-1)},
      {"another request's answer", table("quorvane_a1", nullptr) + done_message(kSeq + 1)},
      {"a dump the tables changed under", interrupted},
      {"a message cut short", cut.substr(0, cut.size() - 8)},
      {"an attribute longer than its message", bad_attr},
      {"a dump the kernel ended with an error", table("quorvane_a1", nullptr) + done_message(kSeq, -EINTR)},
      {"a dump ended out of room", table("quorvane_a1", nullptr) + done_message(kSeq, -ENOBUFS)},
      {"an end too short to hold its code", table("quorvane_a1", nullptr) + message(NLMSG_DONE, std::string())},
      {"a table with no name", message((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWTABLE, std::string(4, '\0'))},
  };
  for (const Case& c : cases) {
    nn::TableComments out;
    bool done = false;
    EXPECT_FALSE(nn::read_table_dump(c.datagram, kSeq, out, done)) << c.what;
  }
  // An acknowledgement (error 0) is no refusal.
  nn::TableComments out;
  bool done = false;
  EXPECT_TRUE(nn::read_table_dump(error_message(0) + done_message(), kSeq, out, done));
  EXPECT_TRUE(done);
}
