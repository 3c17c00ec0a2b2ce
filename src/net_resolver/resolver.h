// A tab's resolver thread: it resolves the tab's allowlisted names with its
// own DNS client, keeps the tab's firewall timeout sets filled with the
// addresses and a small log of them for the tab list, and sleeps until the
// shortest TTL (within 20..120 seconds) has run off.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/result.h"
#include "net_nft/rule_sets.h"
#include "net_policy/allowlist.h"
#include "net_resolver/dns_message.h"

namespace quorvane::net_resolver {

inline constexpr std::string_view kResolverThreadName = "net-resolver";
inline constexpr std::size_t kDnsLogCapacity = 256;
inline constexpr std::uint32_t kMinIntervalSecs = 20;
inline constexpr std::uint32_t kMaxIntervalSecs = 120;
inline constexpr std::uint32_t kTimeoutMarginSecs = 60;
inline constexpr std::chrono::milliseconds kReplyWait{3000};
inline constexpr std::size_t kReplyBufferSize = 1500;

// One name of a tab's DNS log: the addresses of the last round that gave
// any (A answers, then AAAA answers, duplicates kept).
struct DnsLogEntry {
  std::string domain;
  std::vector<std::string> addresses;
  bool allowed = false;

  friend bool operator==(const DnsLogEntry&, const DnsLogEntry&) = default;
};

// At most kDnsLogCapacity entries, one per name, oldest first; shared by the
// resolver thread and the tab record, always used under its mutex.
using DnsLog = std::pair<std::mutex, std::vector<DnsLogEntry>>;

// A tab's hold on its resolver thread: the stop flag and the DNS log.
// Releasing the handle (or moving another into it) sets the stop flag.
class ResolverHandle {
 public:
  ResolverHandle(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<DnsLog> log)
      : stop_(std::move(stop)), log_(std::move(log)) {}
  ~ResolverHandle() {
    if (stop_) stop_->store(true);
  }
  ResolverHandle(ResolverHandle&&) noexcept = default;
  ResolverHandle& operator=(ResolverHandle&& o) noexcept {
    if (this != &o) {
      if (stop_) stop_->store(true);
      stop_ = std::move(o.stop_);
      log_ = std::move(o.log_);
    }
    return *this;
  }

  const std::shared_ptr<DnsLog>& dns_log() const { return log_; }

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<DnsLog> log_;
};

// The resolver's socket address.
struct ResolverAddress {
  sockaddr_storage addr{};
  socklen_t length = 0;
};

// "address:port" with the port after the last ":" (so "fe80::1:53" is
// fe80::1 port 53; "[fe80::1]:53" is taken too). None for any other text.
std::optional<ResolverAddress> parse_resolver_address(std::string_view text);

// The seconds until the next round: the smallest TTL of the round's answers
// (0 counting as 1) raised to 20 and capped at 120; 120 without answers.
std::uint32_t resolver_interval(const std::vector<std::vector<DnsAnswer>>& answers);
// How long an address stays in the tab's set: max(TTL, interval + 60).
std::uint32_t element_timeout(std::uint32_t ttl, std::uint32_t interval);

// The firewall elements of a round: every answer of every name, in order.
std::vector<net_nft::DynElement> round_elements(const std::vector<std::string>& names,
                                                const std::vector<std::vector<DnsAnswer>>& answers,
                                                std::uint32_t interval);

// Records one name's round in the log: an existing entry takes the new
// addresses only when there are any; a new name evicts the oldest entry of
// a full log and is appended.
void dns_log_record(DnsLog& log, const std::string& name, std::vector<std::string> addresses);

// One query over a connected UDP socket: a random id, then datagrams until
// the deadline; only one that matches the query (dns_reply_matches) ends
// the wait, and its answers count when its response code is 0.
std::vector<DnsAnswer> dns_exchange(int fd, std::string_view name, std::uint16_t qtype,
                                    std::chrono::milliseconds wait);

// One round's lookups over one socket bound in the resolver's family and
// connected to it: per name the A answers, then the AAAA answers. Without a
// socket every name has no answers.
std::vector<std::vector<DnsAnswer>> resolve_names(const std::vector<std::string>& names,
                                                  const ResolverAddress& resolver,
                                                  std::chrono::milliseconds wait = kReplyWait);

using AddElements = std::function<void(std::string_view tab_id, const std::vector<net_nft::DynElement>&)>;

// What a resolver thread works with; tests replace the element sink and the
// reply wait.
struct ResolverRun {
  std::string tab_id;
  std::vector<std::string> names;  // resolvable names, fixed for the thread's life
  ResolverAddress resolver;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<DnsLog> log;
  AddElements add_elements;  // nft_add_dyn_elements when empty
  std::chrono::milliseconds reply_wait = kReplyWait;
};

// Rounds until the stop flag is seen (before the first round, before every
// one-second sleep step and after the sleep).
void net_resolver_loop(ResolverRun run);

// Starts the detached "net-resolver" thread over the allowlist's exact
// names; an error when the address does not parse or the thread cannot start.
lib::Result<ResolverHandle> spawn_net_resolver(const std::string& tab_id, const net_policy::NetAllowlist& allow,
                                               const std::string& resolver, AddElements add_elements = {},
                                               std::chrono::milliseconds reply_wait = kReplyWait);

}  // namespace quorvane::net_resolver
