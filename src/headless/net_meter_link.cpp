/*
 * Connects the snapshot step to a meter running off its thread. maybe_start_net_meter copies each
 * tab's id and child pid and hands them to the installed runner on a detached thread, at most once
 * per kNetMeterInterval. The runner writes a NetMeterResult into the shared slot.
 * apply_net_meter_result later empties that slot and copies the figures onto matching tabs. The
 * runner, the last start time and the result are process-wide guarded statics, allocated once and
 * never freed.
 */
#include "headless/net_meter_link.h"

#include <pthread.h>

#include <thread>

#include "net_meter/scan.h"
#include "net_nft/control.h"
#include "net_nft/rule_sets.h"

namespace quorvane::headless {
namespace {

lib::Guarded<NetMeterRunner>& runner_slot() {
  static auto* r = new lib::Guarded<NetMeterRunner>();
  return *r;
}

lib::Guarded<std::optional<Instant>>& last_start() {
  static auto* t = new lib::Guarded<std::optional<Instant>>();
  return *t;
}

}  // namespace

lib::Guarded<std::optional<NetMeterResult>>& net_meter_state() {
  // Never destroyed: a detached meter thread may store into it at exit.
  static auto* s = new lib::Guarded<std::optional<NetMeterResult>>();
  return *s;
}

void set_net_meter_runner(NetMeterRunner runner) {
  runner_slot().with([&](NetMeterRunner& r) { r = std::move(runner); });
}

void net_meter_run(NetMeterTabs tabs) {
  NetMeterResult result;
  result.connections = net_meter::net_meter_scan(tabs);
  // When nft cannot be read, counters stays empty and apply leaves every tab's byte figures alone.
  if (const auto counters = net_nft::nft_read_counters()) {
    for (const auto& [table, c] : *counters) result.counters[table] = {c.tx_bytes, c.tx_denied_bytes};
  }
  // Replaces any result not yet taken, so only the newest run is applied.
  net_meter_state().with([&](std::optional<NetMeterResult>& slot) { slot = std::move(result); });
}

void net_meter_run_sockets_only(NetMeterTabs tabs) {
  NetMeterResult result;
  result.connections = net_meter::net_meter_scan(tabs);
  net_meter_state().with([&](std::optional<NetMeterResult>& slot) { slot = std::move(result); });
}

void apply_net_meter_result(std::vector<Tab>& tabs, lib::Guarded<std::optional<NetMeterResult>>& slot) {
  std::optional<NetMeterResult> result;
  // The result is moved out and the slot reset under one lock. Each result is therefore applied
  // once, and a run that finishes meanwhile is kept for the next step.
  slot.with([&](std::optional<NetMeterResult>& v) {
    result = std::move(v);
    v.reset();
  });
  if (!result) return;
  for (Tab& tab : tabs) {
    // A tab without an id can match neither map.
    if (!tab.id) continue;
    if (auto it = result->connections.find(*tab.id); it != result->connections.end()) tab.connections = it->second;
    // Counters are keyed by firewall table name rather than tab id, so the id is mapped first. A
    // tab without a table in the result keeps its earlier bytes.
    if (auto it = result->counters.find(net_nft::nft_table_name(*tab.id)); it != result->counters.end()) {
      tab.egress_bytes = it->second.egress_bytes;
      tab.denied_bytes = it->second.denied_bytes;
    }
  }
}

bool maybe_start_net_meter(const std::vector<Tab>& tabs, bool fast_mode, Instant now) {
  if (!fast_mode) return false;
  const bool due = last_start().with([&](std::optional<Instant>& at) {
    // For example, with at = 10s and now = 13s, the gap of 3s is under 5s, so nothing starts. At
    // now = 15s a start is due and at becomes 15s. A now earlier than at also counts as due.
    if (at && now >= *at && now - *at < kNetMeterInterval) return false;
    at = now;
    return true;
  });
  if (!due) return false;
  // The runner is copied under the lock, so the thread keeps its own copy even if
  // set_net_meter_runner replaces it later.
  NetMeterRunner runner = runner_slot().with([](NetMeterRunner& r) { return r; });
  // Returns true with no runner installed: the interval was still used up, since at was already
  // set.
  if (!runner) return true;
  NetMeterTabs list;
  list.reserve(tabs.size());
  // A tab without an id is passed with an empty string, so the list stays in tab order.
  for (const Tab& tab : tabs) list.emplace_back(tab.id ? *tab.id : std::string(), tab.child_pid);
  try {
    std::thread t([runner = std::move(runner), list = std::move(list)]() mutable {
      ::pthread_setname_np(::pthread_self(), std::string(kNetMeterThreadName).c_str());
      try {
        runner(std::move(list));
      } catch (...) {
        // A failed run leaves the previous figures; the next start retries.
      }
    });
    // Detached: the snapshot step never waits on it, and its result arrives only through
    // net_meter_state().
    t.detach();
  } catch (const std::system_error&) {
    // Not started; the next attempt comes 5 seconds later at the earliest.
  }
  return true;
}

}  // namespace quorvane::headless
