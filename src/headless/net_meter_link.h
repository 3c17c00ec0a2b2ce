// The snapshot step's side of the network meter: the process-wide slot where
// a meter run leaves its result, and the start of a one-shot "net-meter"
// thread at most every 5 seconds while the daemon is active. The meter itself
// (socket counts, firewall counters; net_meter_run) is installed with
// set_net_meter_runner() at start-up; without one no thread is started and
// the tabs' figures stay as they are.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "headless/tab.h"
#include "lib/guarded.h"

namespace quorvane::headless {

inline constexpr std::string_view kNetMeterThreadName = "net-meter";
inline constexpr std::chrono::seconds kNetMeterInterval{5};

struct NetMeterCounters {
  std::uint64_t egress_bytes = 0;
  std::uint64_t denied_bytes = 0;
};

// One meter run's result: sockets per tab id, counters per firewall table.
struct NetMeterResult {
  std::map<std::string, std::uint64_t> connections;
  std::map<std::string, NetMeterCounters> counters;
};

// The latest result, taken (and emptied) by the snapshot step.
lib::Guarded<std::optional<NetMeterResult>>& net_meter_state();

// (tab id, child pid) of every tab, in tab order.
using NetMeterTabs = std::vector<std::pair<std::string, std::int32_t>>;
// Runs the meter once over the tabs and stores its result in net_meter_state().
using NetMeterRunner = std::function<void(NetMeterTabs)>;
void set_net_meter_runner(NetMeterRunner runner);

// One meter pass, the body of the "net-meter" thread: the tabs' socket
// counts from /proc and every table's counters from nft (none when nft
// cannot be read: the tabs keep their byte figures), stored in
// net_meter_state(), replacing a result not yet taken.
void net_meter_run(NetMeterTabs tabs);
// The same pass without the firewall counters: the tabs keep their byte
// figures.
void net_meter_run_sockets_only(NetMeterTabs tabs);

// Takes the latest result out of `slot` and applies it: a tab present in a
// map gets that map's figures, a missing tab keeps its own.
void apply_net_meter_result(std::vector<Tab>& tabs, lib::Guarded<std::optional<NetMeterResult>>& slot);

// When `fast_mode` is set and the last start is none or 5 seconds old, starts
// the installed runner on a detached thread over the tabs. Returns whether a
// start was due (whether or not a runner is installed or the thread started).
bool maybe_start_net_meter(const std::vector<Tab>& tabs, bool fast_mode, Instant now);

}  // namespace quorvane::headless
