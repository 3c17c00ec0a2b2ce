/*
 * Checks the DNS wire helpers against hand-built messages. dns_build_query lays out a one-question
 * query, and dns_parse_answers collects A and AAAA records. dns_reply_matches decides whether a
 * reply belongs to a query, and dns_reply_rcode reads the error code. header, record and reply
 * assemble bytes in network order, with the question always at offset 12, so cases can change
 * single bytes at known offsets.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "net_policy/ip_cidr.h"
#include "net_resolver/dns_message.h"

namespace nr = quorvane::net_resolver;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The 12-byte header writes each count only into its low byte, so counts must stay under 256. The
// authority and additional counts stay zero.
Bytes header(std::uint16_t id, std::uint16_t flags, std::uint16_t qd, std::uint16_t an) {
  return {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(flags >> 8),
          static_cast<std::uint8_t>(flags), 0, static_cast<std::uint8_t>(qd), 0, static_cast<std::uint8_t>(an),
          0, 0, 0, 0};
}

void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// example.com as length-prefixed labels, ending in the zero-length root label.
const Bytes kExampleName = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0};

// A record with a compressed name pointing at the question.
Bytes record(std::uint16_t type, std::uint32_t ttl, const Bytes& data) {
  // 0xC0 0x0C is a compression pointer to offset 12, where the question name starts. The class is
  // 1. The data length is written as one low byte, so data must be under 256 bytes.
  Bytes r = {0xC0, 0x0C, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1,
             static_cast<std::uint8_t>(ttl >> 24), static_cast<std::uint8_t>(ttl >> 16),
             static_cast<std::uint8_t>(ttl >> 8), static_cast<std::uint8_t>(ttl), 0,
             static_cast<std::uint8_t>(data.size())};
  append(r, data);
  return r;
}

// Each reply has id 1 and one question for example.com of type 1, class 1, followed by the given
// records.
Bytes reply(const std::vector<Bytes>& records, std::uint16_t flags = 0x8180) {
  Bytes b = header(1, flags, 1, static_cast<std::uint16_t>(records.size()));
  append(b, kExampleName);
  append(b, {0, 1, 0, 1});
  for (const Bytes& r : records) append(b, r);
  return b;
}

nr::DnsAnswer answer(const char* ip, std::uint32_t ttl) { return {*quorvane::net_policy::parse_cidr(ip), ttl}; }

}  // namespace

TEST(DnsQuery, Layout) {
  // The expected query has id 1, no answers, and the question with type 28 (AAAA).
  Bytes want = header(1, 0x0100, 1, 0);
  append(want, kExampleName);
  append(want, {0, 28, 0, 1});
  EXPECT_EQ(nr::dns_build_query("example.com", nr::kTypeAaaa), want);
  EXPECT_EQ(nr::dns_build_query("example.com..", nr::kTypeAaaa), want) << "trailing dots are removed";
  // Label bytes are copied unchanged (no case folding).
  const auto upper = nr::dns_build_query("Ex.C", nr::kTypeA);
  ASSERT_TRUE(upper.has_value());
  // From offset 12 on, the question is two labels, then the zero byte, type 1 and class 1, with
  // the letters' case unchanged.
  EXPECT_EQ(Bytes(upper->begin() + 12, upper->end()), (Bytes{2, 'E', 'x', 1, 'C', 0, 0, 1, 0, 1}));
  EXPECT_TRUE(nr::dns_build_query(std::string(63, 'a') + ".com", nr::kTypeA).has_value());
  // Empty names, a lone dot, empty labels and a 64-byte label are all refused, while the 63-byte
  // label above passes.
  for (const std::string& bad : std::vector<std::string>{"", ".", "a..b", ".a", std::string(64, 'a') + ".com"}) {
    EXPECT_FALSE(nr::dns_build_query(bad, nr::kTypeA).has_value()) << bad;
  }
}

TEST(DnsParse, RecordsAndCutReplies) {
  const Bytes cname = {3, 'w', 'w', 'w', 0xC0, 0x0C};
  const Bytes v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // The CNAME record (type 5) adds no answer, and neither does the 3-byte A record. The remaining
  // answers keep record order and each keeps its own TTL.
  const Bytes full = reply({record(5, 300, cname), record(1, 5, {10, 99, 0, 2}), record(1, 7, {10, 99, 0, 3}),
                            record(28, 60, v6), record(1, 9, {1, 2, 3}) /* A of 3 bytes: skipped */});
  const std::vector<nr::DnsAnswer> all = {answer("10.99.0.2", 5), answer("10.99.0.3", 7), answer("2001:db8::1", 60)};
  EXPECT_EQ(nr::dns_parse_answers(full), all);
  // Truncated flag and an error code change nothing here.
  Bytes flagged = full;
  // 0x02 in byte 2 is the truncation bit, and setting the low bits of byte 3 makes the reply code
  // 3.
  flagged[2] |= 0x02;
  flagged[3] |= 0x03;
  EXPECT_EQ(nr::dns_parse_answers(flagged), all);

  // Cut anywhere: a prefix of the whole reply's answers, never a read past the end.
  for (std::size_t len = 0; len <= full.size(); ++len) {
    // Each length gives a prefix of the same bytes, so a parser that read past len would see later
    // records and fail the prefix check.
    const auto got = nr::dns_parse_answers(std::span(full.data(), len));
    ASSERT_LE(got.size(), all.size()) << len;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], all[i]) << len;
  }

  const struct {
    const char* what;
    Bytes bytes;
    std::size_t answers;
  } cases[] = {
      {"header only", header(1, 0x8180, 0, 0), 0},
      {"short header", Bytes(11, 0), 0},
      {"answer count beyond the records", [] { Bytes b = reply({record(1, 5, {1, 1, 1, 1})}); b[7] = 9; return b; }(),
       1},
      {"pointer as the last byte", [] { Bytes b = header(1, 0x8180, 0, 1); b.push_back(0xC0); return b; }(), 0},
      {"label running past the end", [] { Bytes b = header(1, 0x8180, 1, 0); append(b, {40, 'a'}); return b; }(), 0},
      {"data length past the end", [] { Bytes b = reply({record(1, 5, {1, 1, 1, 1})}); b[b.size() - 5] = 5; return b; }(),
       0},
  };
  // "answer count beyond the records" raises the count to 9 with one record present, so parsing
  // stops after that one. "data length past the end" writes 5 into the low byte of the record's
  // data length while only 4 bytes follow, so that record yields nothing.
  for (const auto& c : cases) EXPECT_EQ(nr::dns_parse_answers(c.bytes).size(), c.answers) << c.what;
}

TEST(DnsMatch, OnlyTheAnswerToTheQuery) {
  const Bytes query = *nr::dns_build_query("example.com", nr::kTypeA);
  const Bytes good = reply({record(1, 5, {10, 99, 0, 2})});
  EXPECT_TRUE(nr::dns_reply_matches(good, query));
  Bytes upper = good;
  // Offset 13 is the first letter of the question name, just after its length byte 7.
  upper[13] = 'E';
  EXPECT_TRUE(nr::dns_reply_matches(upper, query)) << "names compare ignoring ASCII case";
  const struct {
    const char* what;
    std::size_t at;
    std::uint8_t value;
  } breaks[] = {
      {"other id", 1, 2},       {"not a response", 2, 0x01}, {"other opcode", 2, 0x88},
      {"two questions", 5, 2},  {"other name", 14, 'y'},     {"other type", 26, 28},
      {"other class", 28, 3},
  };
  // Offsets used: byte 1 is the id's low byte, and byte 2 holds the response bit and opcode. Byte
  // 5 is the question count and byte 14 a name letter. Bytes 25 and 26 are the type and bytes 27
  // and 28 the class, since the 13-byte name ends at offset 24.
  for (const auto& b : breaks) {
    Bytes r = good;
    r[b.at] = b.value;
    EXPECT_FALSE(nr::dns_reply_matches(r, query)) << b.what;
  }
  // 20 bytes end inside the question name.
  EXPECT_FALSE(nr::dns_reply_matches(std::span(good.data(), 20), query)) << "cut short";
  EXPECT_EQ(nr::dns_reply_rcode(good), 0);
  Bytes nx = good;
  // 0x83 keeps the high bit and sets the low four bits, which form the reply code, to 3
  // (NXDOMAIN).
  nx[3] = 0x83;
  EXPECT_EQ(nr::dns_reply_rcode(nx), 3);
}
