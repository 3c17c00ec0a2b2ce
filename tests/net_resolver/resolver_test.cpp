// The resolver against a DNS stub on loopback (a thread of this test): it
// answers the real question after forged replies (from another port, with
// another id, for another question) that the client must ignore.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net_policy/allowlist.h"
#include "net_resolver/resolver.h"

namespace nr = quorvane::net_resolver;
namespace np = quorvane::net_policy;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

namespace {

// The address is loopback with port 0, so the kernel picks a free port, and getsockname reads back
// the port it chose.
int udp_socket_on_loopback(std::uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  if (port) *port = ntohs(sa.sin_port);
  return fd;
}

// The reply to `query` (its question copied) with the given rcode and
// address records, each TTL `ttl`.
Bytes make_reply(const Bytes& query, std::uint8_t rcode, const std::vector<Bytes>& addresses, std::uint32_t ttl) {
  Bytes r(query.begin(), query.end());
  // Byte 2 becomes 0x81, the response bit plus the query's recursion-desired bit. Byte 3 carries
  // the given reply code under the high bit.
  r[2] = 0x81;
  r[3] = static_cast<std::uint8_t>(0x80 | rcode);
  // Only the low byte of the answer count is written, so fewer than 256 addresses fit.
  r[7] = static_cast<std::uint8_t>(addresses.size());
  for (const Bytes& a : addresses) {
    // A 4-byte address becomes an A record (type 1), and anything else an AAAA record (type 28).
    const std::uint16_t type = a.size() == 4 ? 1 : 28;
    Bytes rec = {0xC0, 0x0C, 0, static_cast<std::uint8_t>(type), 0, 1,
                 static_cast<std::uint8_t>(ttl >> 24), static_cast<std::uint8_t>(ttl >> 16),
                 static_cast<std::uint8_t>(ttl >> 8), static_cast<std::uint8_t>(ttl), 0,
                 static_cast<std::uint8_t>(a.size())};
    rec.insert(rec.end(), a.begin(), a.end());
    r.insert(r.end(), rec.begin(), rec.end());
  }
  return r;
}

// The zone: example.com A 10.99.0.2 and AAAA 2001:db8::2 (TTL 5);
// nx.example answers NXDOMAIN with a record; silent.example never answers.
// Every real reply is preceded by three forgeries carrying 10.66.0.x.
class DnsStub {
 public:
  // port_ is declared before fd_, so its default 0 is set before fd_'s initialiser writes the
  // bound port. The forger socket has a port of its own.
  DnsStub() : fd_(udp_socket_on_loopback(&port_)), forger_(udp_socket_on_loopback(nullptr)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~DnsStub() {
    // serve checks stop_ after each poll of at most 50 ms, so join returns soon after.
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::close(forger_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int queries() const { return queries_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      Bytes q(1500);
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 12) continue;
      q.resize(static_cast<std::size_t>(n));
      ++queries_;
      // Only the first label is read: example.com gives "example", nx.example gives "nx", and
      // silent.example gives "silent".
      const std::string name(q.begin() + 13, q.begin() + 13 + q[12]);
      // The third byte from the end is the low byte of the question type, just before the two
      // class bytes.
      const bool aaaa = q[q.size() - 3] == 28;
      auto send = [&](int fd, const Bytes& r) {
        ::sendto(fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      };
      // With no reply, the client must give up after its own timeout.
      if (name == "silent") continue;
      if (name == "nx") {
        send(fd_, make_reply(q, 3, {{10, 66, 0, 9}}, 5));
        continue;
      }
      send(forger_, make_reply(q, 0, {{10, 66, 0, 1}}, 5));  // another source port
      Bytes wrong_id = make_reply(q, 0, {{10, 66, 0, 2}}, 5);
      // XOR with 0x5A changes the id's low byte, so it can never match the query's.
      wrong_id[1] ^= 0x5A;
      send(fd_, wrong_id);
      Bytes wrong_question = make_reply(q, 0, {{10, 66, 0, 3}}, 5);
      // Offset 14 is the second letter of the question name.
      wrong_question[14] = 'y';
      send(fd_, wrong_question);
      const Bytes real = aaaa ? Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2} : Bytes{10, 99, 0, 2};
      send(fd_, make_reply(q, 0, {real}, 5));
    }
  }

  std::uint16_t port_ = 0;
  int fd_;
  int forger_;
  std::atomic<bool> stop_{false};
  // queries_ is atomic because the serving thread writes it while the test thread reads it.
  std::atomic<int> queries_{0};
  std::thread thread_;
};

std::vector<std::string> texts(const std::vector<nr::DnsAnswer>& answers) {
  std::vector<std::string> out;
  for (const auto& a : answers) out.push_back(np::address_text(a.address));
  return out;
}

}  // namespace

TEST(Resolver, IntervalAndElementTimeout) {
  const auto a = [](std::uint32_t ttl) { return nr::DnsAnswer{*np::parse_cidr("192.0.2.1"), ttl}; };
  const struct {
    std::vector<std::vector<nr::DnsAnswer>> answers;
    std::uint32_t interval;
  } cases[] = {
      {{}, 120},         {{{}, {}}, 120},           {{{a(5), a(5)}}, 20},         {{{a(0)}}, 20},
      {{{a(3600)}}, 120}, {{{a(90)}, {a(45)}}, 45}, {{{a(300)}, {a(119)}}, 119},
  };
  // The interval is the smallest TTL over all names, held between 20 and 120, and is 120 when
  // there are no answers at all.
  for (const auto& c : cases) EXPECT_EQ(nr::resolver_interval(c.answers), c.interval);
  // Each expectation equals the larger of the TTL and the interval plus 60: 5 and 20 give 80, 0
  // and 120 give 180, 3600 and 120 give 3600.
  EXPECT_EQ(nr::element_timeout(5, 20), 80u);
  EXPECT_EQ(nr::element_timeout(3600, 120), 3600u);
  EXPECT_EQ(nr::element_timeout(0, 120), 180u);

  // Elements are flattened in name order, one per answer, each with its own timeout. TTL 3600
  // keeps 3600, while TTL 7 with interval 20 gets 80.
  const auto els = nr::round_elements({"a.example", "b.example"}, {{a(5)}, {a(3600), a(7)}}, 20);
  ASSERT_EQ(els.size(), 3u);
  EXPECT_EQ(els[0].name, "a.example");
  EXPECT_EQ(els[1].name, "b.example");
  EXPECT_EQ(els[1].timeout_secs, 3600u);
  EXPECT_EQ(els[2].timeout_secs, 80u);
}

TEST(Resolver, LogKeepsOldAddressesAndEvictsTheOldestName) {
  nr::DnsLog log;
  nr::dns_log_record(log, "a.example", {"10.0.0.1"});
  nr::dns_log_record(log, "a.example", {});
  nr::dns_log_record(log, "empty.example", {});
  // An empty result for a known name keeps its earlier addresses. A new name with no addresses
  // still gets an entry.
  ASSERT_EQ(log.second.size(), 2u);
  EXPECT_EQ(log.second[0], (nr::DnsLogEntry{"a.example", {"10.0.0.1"}, true}));
  EXPECT_EQ(log.second[1], (nr::DnsLogEntry{"empty.example", {}, true}));
  // A fresh result replaces the old addresses in place, duplicates kept, without moving the name
  // to the back.
  nr::dns_log_record(log, "a.example", {"10.0.0.2", "10.0.0.2"});
  EXPECT_EQ(log.second[0].addresses, (std::vector<std::string>{"10.0.0.2", "10.0.0.2"}));

  // 2 names plus 254 more make 256, the cap, so the next new name evicts the entry at the front.
  for (int i = 0; i < 254; ++i) nr::dns_log_record(log, "n" + std::to_string(i) + ".example", {});
  ASSERT_EQ(log.second.size(), 256u);
  EXPECT_EQ(log.second.front().domain, "a.example");
  nr::dns_log_record(log, "last.example", {});
  ASSERT_EQ(log.second.size(), 256u);
  EXPECT_EQ(log.second.front().domain, "empty.example");
  EXPECT_EQ(log.second.back().domain, "last.example");
}

TEST(Resolver, AddressTexts) {
  const struct {
    const char* text;
    bool ok;
    int family;
    std::uint16_t port;
  } cases[] = {
      {"10.0.0.1:53", true, AF_INET, 53},   {"fe80::1:53", true, AF_INET6, 53}, {"[::1]:5353", true, AF_INET6, 5353},
      {"10.0.0.1", false, 0, 0},            {"10.0.0.1:0", false, 0, 0},        {"10.0.0.1:65536", false, 0, 0},
      {"host.example:53", false, 0, 0},     {"10.0.0.0/8:53", false, 0, 0},     {":53", false, 0, 0},
  };
  for (const auto& c : cases) {
    const auto a = nr::parse_resolver_address(c.text);
    ASSERT_EQ(a.has_value(), c.ok) << c.text;
    if (!a) continue;
    EXPECT_EQ(a->addr.ss_family, c.family) << c.text;
    // The port field is in network order, so ntohs converts it before the comparison.
    const std::uint16_t port = c.family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&a->addr)->sin_port
                                                   : reinterpret_cast<const sockaddr_in6*>(&a->addr)->sin6_port;
    EXPECT_EQ(ntohs(port), c.port) << c.text;
  }
}

TEST(Resolver, IgnoresForgedRepliesAndErrorCodes) {
  DnsStub stub;
  const auto target = nr::parse_resolver_address(stub.address());
  ASSERT_TRUE(target.has_value());
  // The three names each have a 300 ms wait for replies.
  const auto answers = nr::resolve_names({"example.com", "nx.example", "silent.example"}, *target, 300ms);
  ASSERT_EQ(answers.size(), 3u);
  // None of the forged 10.66.0.x addresses appear. The A answer comes before the AAAA answer.
  EXPECT_EQ(texts(answers[0]), (std::vector<std::string>{"10.99.0.2", "2001:db8::2"}));
  EXPECT_EQ(answers[0][0].ttl, 5u);
  // The NXDOMAIN reply carries a record, but it is not counted.
  EXPECT_TRUE(answers[1].empty()) << "an error reply counts no answer";
  EXPECT_TRUE(answers[2].empty());
  // Six queries for three names means no query was sent a second time, not even for the name that
  // never got an answer.
  EXPECT_EQ(stub.queries(), 6) << "one A and one AAAA query per name";
}

TEST(Resolver, ThreadFillsTheSetAndTheLogThenStops) {
  DnsStub stub;
  struct Seen {
    std::mutex m;
    std::vector<quorvane::net_nft::DynElement> elements;
    std::string tab;
  };
  // seen is shared with the callback, so the data it writes stays valid whichever side lets go
  // last.
  auto seen = std::make_shared<Seen>();
  np::NetAllowlist allow;
  np::allowlist_push_domain(allow, "Example.COM.");
  np::allowlist_push_domain(allow, "*.wild.example");
  auto handle = nr::spawn_net_resolver(
      "tab-1", allow, stub.address(),
      [seen](std::string_view tab, const std::vector<quorvane::net_nft::DynElement>& els) {
        std::lock_guard<std::mutex> g(seen->m);
        seen->tab = std::string(tab);
        seen->elements.insert(seen->elements.end(), els.begin(), els.end());
      },
      300ms);
  ASSERT_TRUE(handle.ok()) << handle.error().message;
  const auto log = handle->dns_log();
  std::vector<nr::DnsLogEntry> entries;
  // Polls for up to 100 steps of 50 ms, holding the log mutex while copying the entries.
  for (int i = 0; i < 100 && entries.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    std::lock_guard<std::mutex> g(log->first);
    entries = log->second;
  }
  EXPECT_EQ(entries, (std::vector<nr::DnsLogEntry>{{"example.com", {"10.99.0.2", "2001:db8::2"}, true}}));
  {
    std::lock_guard<std::mutex> g(seen->m);
    EXPECT_EQ(seen->tab, "tab-1");
    ASSERT_EQ(seen->elements.size(), 2u);
    // TTL 5 gives interval 20 and a timeout of 80, as in IntervalAndElementTimeout.
    EXPECT_EQ(seen->elements[0].timeout_secs, 80u);
    EXPECT_EQ(seen->elements[0].name, "example.com");
  }
  EXPECT_EQ(stub.queries(), 2) << "the wildcard name is never queried";
  // Dropping the handle stops the sleeping thread within a step; it then
  // releases its share of the log.
  { auto gone = std::move(handle).value(); }
  // Waits up to 60 steps of 50 ms for the thread to release its copy of the log.
  for (int i = 0; i < 60 && log.use_count() > 1; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(log.use_count(), 1);
  // "nowhere" does not parse as a resolver address, so spawning fails.
  EXPECT_FALSE(nr::spawn_net_resolver("tab-2", allow, "nowhere").ok());
}
