#include "net_resolver/resolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>
#include <thread>

#include "lib/unique_fd.h"
#include "net_nft/control.h"

namespace quorvane::net_resolver {
namespace {

std::uint16_t random_query_id() {
  std::uint16_t id = 0;
  if (::getrandom(&id, sizeof id, 0) == static_cast<ssize_t>(sizeof id)) return id;
  std::random_device rd;
  return static_cast<std::uint16_t>(rd());
}

// Sleeps `secs` seconds in one-second steps on the monotonic clock; false
// when the stop flag ended it early.
bool sleep_unless_stopped(std::uint32_t secs, const std::atomic<bool>& stop) {
  for (std::uint32_t i = 0; i < secs; ++i) {
    if (stop.load()) return false;
    std::this_thread::sleep_for(std::chrono::seconds(1));  // steady clock; resumes after a signal
  }
  return true;
}

}  // namespace

std::optional<ResolverAddress> parse_resolver_address(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  for (const char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  const auto ip = net_policy::parse_cidr(host);
  if (!ip || host.find('/') != std::string_view::npos) return std::nullopt;
  ResolverAddress out;
  if (ip->family == net_policy::IpFamily::kV4) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&sa.sin_addr, ip->addr.data(), 4);
    std::memcpy(&out.addr, &sa, sizeof sa);
    out.length = sizeof sa;
  } else {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&sa.sin6_addr, ip->addr.data(), 16);
    std::memcpy(&out.addr, &sa, sizeof sa);
    out.length = sizeof sa;
  }
  return out;
}

std::uint32_t resolver_interval(const std::vector<std::vector<DnsAnswer>>& answers) {
  std::uint32_t interval = kMaxIntervalSecs;
  for (const auto& name_answers : answers) {
    for (const DnsAnswer& a : name_answers) interval = std::min(interval, std::max<std::uint32_t>(a.ttl, 1));
  }
  return std::clamp(interval, kMinIntervalSecs, kMaxIntervalSecs);
}

std::uint32_t element_timeout(std::uint32_t ttl, std::uint32_t interval) {
  return std::max(ttl, interval + kTimeoutMarginSecs);
}

std::vector<net_nft::DynElement> round_elements(const std::vector<std::string>& names,
                                                const std::vector<std::vector<DnsAnswer>>& answers,
                                                std::uint32_t interval) {
  std::vector<net_nft::DynElement> out;
  for (std::size_t i = 0; i < names.size() && i < answers.size(); ++i) {
    for (const DnsAnswer& a : answers[i]) out.push_back({a.address, element_timeout(a.ttl, interval), names[i]});
  }
  return out;
}

void dns_log_record(DnsLog& log, const std::string& name, std::vector<std::string> addresses) {
  std::lock_guard<std::mutex> g(log.first);
  auto& entries = log.second;
  const auto it = std::find_if(entries.begin(), entries.end(), [&](const DnsLogEntry& e) { return e.domain == name; });
  if (it != entries.end()) {
    if (!addresses.empty()) it->addresses = std::move(addresses);
    return;
  }
  if (entries.size() >= kDnsLogCapacity) entries.erase(entries.begin());
  entries.push_back(DnsLogEntry{name, std::move(addresses), true});
}

std::vector<DnsAnswer> dns_exchange(int fd, std::string_view name, std::uint16_t qtype,
                                    std::chrono::milliseconds wait) {
  auto query = dns_build_query(name, qtype);
  if (!query) return {};
  const std::uint16_t id = random_query_id();
  (*query)[0] = static_cast<std::uint8_t>(id >> 8);
  (*query)[1] = static_cast<std::uint8_t>(id & 0xFF);
  if (::send(fd, query->data(), query->size(), MSG_NOSIGNAL) != static_cast<ssize_t>(query->size())) return {};
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::array<std::uint8_t, kReplyBufferSize> buf{};
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {};
    buf.fill(0);
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return {};  // e.g. the resolver's port is closed
    }
    const std::span<const std::uint8_t> reply(buf.data(), static_cast<std::size_t>(n));
    if (!dns_reply_matches(reply, *query)) continue;  // forged, late or foreign: keep waiting
    if (dns_reply_rcode(reply) != 0) return {};
    return dns_parse_answers(reply);
  }
}

std::vector<std::vector<DnsAnswer>> resolve_names(const std::vector<std::string>& names,
                                                  const ResolverAddress& resolver,
                                                  std::chrono::milliseconds wait) {
  std::vector<std::vector<DnsAnswer>> out(names.size());
  lib::UniqueFd fd(::socket(resolver.addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return out;
  // Connected: the kernel drops datagrams from any other address or port.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&resolver.addr), resolver.length) != 0) return out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    out[i] = dns_exchange(fd.get(), names[i], kTypeA, wait);
    auto v6 = dns_exchange(fd.get(), names[i], kTypeAaaa, wait);
    out[i].insert(out[i].end(), v6.begin(), v6.end());
  }
  return out;
}

void net_resolver_loop(ResolverRun run) {
  if (!run.add_elements) {
    run.add_elements = [](std::string_view tab_id, const std::vector<net_nft::DynElement>& elements) {
      net_nft::nft_add_dyn_elements(tab_id, elements);
    };
  }
  while (!run.stop->load()) {
    const auto answers = resolve_names(run.names, run.resolver, run.reply_wait);
    const std::uint32_t interval = resolver_interval(answers);
    const auto elements = round_elements(run.names, answers, interval);
    if (!elements.empty()) run.add_elements(run.tab_id, elements);
    for (std::size_t i = 0; i < run.names.size(); ++i) {
      std::vector<std::string> addresses;
      addresses.reserve(answers[i].size());
      for (const DnsAnswer& a : answers[i]) addresses.push_back(net_policy::address_text(a.address));
      dns_log_record(*run.log, run.names[i], std::move(addresses));
    }
    if (!sleep_unless_stopped(interval, *run.stop)) return;
  }
}

lib::Result<ResolverHandle> spawn_net_resolver(const std::string& tab_id, const net_policy::NetAllowlist& allow,
                                               const std::string& resolver, AddElements add_elements,
                                               std::chrono::milliseconds reply_wait) {
  const auto address = parse_resolver_address(resolver);
  if (!address) return lib::make_error("invalid resolver address " + resolver);
  ResolverRun run;
  run.tab_id = tab_id;
  // Only valid host names ever reach a query or a firewall script.
  for (std::string& name : net_policy::allowlist_domains_snapshot(allow)) {
    if (net_policy::valid_domain_name(name)) run.names.push_back(std::move(name));
  }
  run.resolver = *address;
  run.stop = std::make_shared<std::atomic<bool>>(false);
  run.log = std::make_shared<DnsLog>();
  run.add_elements = std::move(add_elements);
  run.reply_wait = reply_wait;
  ResolverHandle handle(run.stop, run.log);
  try {
    std::thread t([run = std::move(run)]() mutable {
      ::pthread_setname_np(::pthread_self(), std::string(kResolverThreadName).c_str());
      try {
        net_resolver_loop(std::move(run));
      } catch (...) {
        // Out of memory at worst; the tab keeps the addresses already added.
      }
    });
    t.detach();
  } catch (const std::system_error& e) {
    return lib::make_error(std::string("cannot start the resolver thread: ") + e.what());
  }
  return handle;
}

}  // namespace quorvane::net_resolver
