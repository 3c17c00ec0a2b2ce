// The `limit` command: a tab's resource caps (memory, CPU quota, tasks) or,
// with --all, the daemon-wide defaults. The daemon checks the memory text and
// applies the caps in its next step.
#include <limits>

#include "cli/client_api.h"
#include "cli/client_handlers.h"
#include "cli/tab_list.h"
#include "model/json_writer.h"

namespace quorvane::cli {
namespace {

// kLimitName prefixes the per-tab command's errors and is the name handed to find_tab_or_report;
// kLimitAllName prefixes only the errors of the daemon-wide path.
constexpr std::string_view kLimitName = "limit";
constexpr std::string_view kLimitAllName = "limit --all";
// cmd_limit_default posts to kDefaultLimitsPath as it stands, while cmd_limit appends
// kLimitsRouteSuffix to the tab's id path.
constexpr std::string_view kDefaultLimitsPath = "/limits/default";
constexpr std::string_view kLimitsRouteSuffix = "/limits";

constexpr std::string_view kNothingToSet =
    "limit: pass --memory/--cpu/--tasks to set a ceiling, or --clear to lift all\n";
constexpr std::string_view kNothingToSetDefault =
    "limit --all: pass --memory/--cpu/--tasks to set a default, or --clear to lift it\n";
// Appended to the command's name when the daemon answers 400; the hint names --memory because that
// is the only value sent as text for the daemon to read.
constexpr std::string_view kRejectedSuffix = ": server rejected the request — check --memory (bytes or K/M/G/T, e.g. 8G)\n";
constexpr std::string_view kLimitUsage =
    "usage: quorvane limit <tab> [--memory 8G] [--cpu 250] [--tasks 512] | --clear\n";
constexpr std::string_view kMemoryNeedsValue = "limit: --memory needs a value (e.g. 8G)\n";
constexpr std::string_view kCpuNeedsValue = "limit: --cpu needs a value (percent of one core)\n";
constexpr std::string_view kCpuNotWhole = "limit: --cpu must be a whole number (percent of one core, e.g. 250)\n";
constexpr std::string_view kTasksNeedsValue = "limit: --tasks needs a value\n";
constexpr std::string_view kTasksNotWhole = "limit: --tasks must be a whole number\n";
constexpr std::string_view kAppliesNextTick = " (applies on the next drain tick)\n";
constexpr std::string_view kAppliesAllTabs = " (all tabs + new tabs, applies on the next tick)\n";

// memory is held by reference, so a LimitInputs must not outlive the caller's optional; both
// commands build one on their own stack for the length of the call. empty() is true only when no
// flag at all was given.
struct LimitInputs {
  const std::optional<std::string>& memory;
  std::optional<std::uint32_t> cpu;
  std::optional<std::uint64_t> tasks;
  bool clear;

  bool empty() const { return !memory && !cpu && !tasks && !clear; }
};

// The compact body: clear, cpu_quota_percent, memory_max, tasks_max (byte
// order of the names), each only when given.
std::string limits_body(const LimitInputs& in) {
  // The lambda adds a comma only when something follows the opening brace, so members are
  // comma-separated with none leading. For example, cpu 250 and memory "8G" give
  // {"cpu_quota_percent":250,"memory_max":"8G"}. clear can go out together with the other members.
  std::string out = "{";
  auto member = [&](std::string_view name) {
    if (out.size() > 1) out += ',';
    model::append_json_string(out, name);
    out += ':';
  };
  if (in.clear) {
    member("clear");
    out += "true";
  }
  if (in.cpu) {
    member("cpu_quota_percent");
    out += std::to_string(*in.cpu);
  }
  if (in.memory) {
    member("memory_max");
    model::append_json_string(out, *in.memory);
  }
  if (in.tasks) {
    member("tasks_max");
    out += std::to_string(*in.tasks);
  }
  return out + "}";
}

// "memory=8G, cpu=250%, tasks=512" for the inputs given.
std::string limits_summary(const LimitInputs& in) {
  // part() joins with ", " only after the first piece. For example, memory "8G" and cpu 250 give
  // "memory=8G, cpu=250%"; with only clear set the text is empty.
  std::string out;
  auto part = [&](const std::string& p) {
    if (!out.empty()) out += ", ";
    out += p;
  };
  if (in.memory) part("memory=" + *in.memory);
  if (in.cpu) part("cpu=" + std::to_string(*in.cpu) + "%");
  if (in.tasks) part("tasks=" + std::to_string(*in.tasks));
  return out;
}

}  // namespace

// Exit codes: 2 when no flag is given, 1 when the tab is not found or the daemon refuses or is
// unreachable, 0 on success.
int cmd_limit(const std::string& tab, const std::optional<std::string>& memory, std::optional<std::uint32_t> cpu,
              std::optional<std::uint64_t> tasks, bool clear) {
  const LimitInputs in{memory, cpu, tasks, clear};
  if (in.empty()) {
    write_err(kNothingToSet);
    return 2;
  }
  // find_tab_or_report writes its own error, so a missing target only needs exit code 1.
  auto target = find_tab_or_report(kLimitName, tab);
  if (!target) return 1;
  const LocalApi* api = &target->api;
  const ResolvedTab* resolved = &target->tab;
  const std::string path = tab_id_path(resolved->id) + std::string(kLimitsRouteSuffix);
  // Only success or failure matters here; the reply body is discarded.
  auto sent = api_post_json_request(*api, path).send_discarding(limits_body(in));
  if (!sent) {
    // When the failure carries no HTTP status, for example a refused connection, status is empty
    // and the last branch prints the error's own message.
    const std::optional<long> status = http_status_of(sent.error());
    if (status == 400) {
      write_err(std::string(kLimitName) + std::string(kRejectedSuffix));
    } else if (status == 404) {
      // The tab is named as the user typed it, because a 404 here means the daemon no longer knows
      // the id it resolved to.
      write_err("limit: no such tab '" + tab + "'\n");
    } else {
      write_err_line(kLimitName, sent.error().message);
    }
    return 1;
  }
  // The confirmation names the resolved index, not the key the user typed.
  const std::string index = std::to_string(resolved->index);
  // clear is tested first, so --clear given together with values reports "cleared" even though the
  // values were sent too.
  if (clear) {
    write_out("limits cleared for tab " + index + std::string(kAppliesNextTick));
  } else {
    write_out("limits set for tab " + index + ": " + limits_summary(in) + std::string(kAppliesNextTick));
  }
  return 0;
}

int cmd_limit_default(const std::optional<std::string>& memory, std::optional<std::uint32_t> cpu,
                      std::optional<std::uint64_t> tasks, bool clear) {
  const LimitInputs in{memory, cpu, tasks, clear};
  if (in.empty()) {
    write_err(kNothingToSetDefault);
    return 2;
  }
  // No tab is resolved on this path, so there is no 404 case below.
  auto api = discover_local_api();
  if (!api) {
    write_err_line(kLimitName, api.error().message);
    return 1;
  }
  auto sent = api_post_json_request(*api, kDefaultLimitsPath).send_discarding(limits_body(in));
  if (!sent) {
    if (http_status_of(sent.error()) == 400) {
      write_err(std::string(kLimitAllName) + std::string(kRejectedSuffix));
    } else {
      write_err_line(kLimitAllName, sent.error().message);
    }
    return 1;
  }
  if (clear) {
    write_out("default tab limits cleared" + std::string(kAppliesAllTabs));
  } else {
    write_out("default tab limits set: " + limits_summary(in) + std::string(kAppliesAllTabs));
  }
  return 0;
}

// Flags and the one tab word may come in any order; a repeated flag overwrites its earlier value.
// Exit code 2 covers every usage error.
int parse_limit_args(Args args) {
  if (args.empty()) {
    write_err(kLimitUsage);
    return 2;
  }
  std::optional<std::string> tab;
  std::optional<std::string> memory;
  std::optional<std::uint32_t> cpu;
  std::optional<std::uint64_t> tasks;
  bool clear = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    // has_value only checks that a next word exists, so a value that starts with '-' is still
    // taken as the flag's value.
    const bool has_value = i + 1 < args.size();
    if (word == "--memory" || word == "-m") {
      if (!has_value) {
        write_err(kMemoryNeedsValue);
        return 2;
      }
      memory = args[++i];
    } else if (word == "--cpu" || word == "-c") {
      if (!has_value) {
        write_err(kCpuNeedsValue);
        return 2;
      }
      // numeric_tab_key parses the whole number; the bound check keeps it inside the 32-bit cpu
      // field, so 4294967296 is rejected rather than wrapped.
      const auto n = numeric_tab_key(args[++i]);
      if (!n || *n > std::numeric_limits<std::uint32_t>::max()) {
        write_err(kCpuNotWhole);
        return 2;
      }
      cpu = static_cast<std::uint32_t>(*n);
    } else if (word == "--tasks" || word == "-t") {
      if (!has_value) {
        write_err(kTasksNeedsValue);
        return 2;
      }
      // tasks keeps the parser's full 64-bit result, so no range check is needed.
      tasks = numeric_tab_key(args[++i]);
      if (!tasks) {
        write_err(kTasksNotWhole);
        return 2;
      }
    } else if (word == "--clear") {
      clear = true;
    } else if (!tab && (word.empty() || word.front() != '-')) {
      tab = word;
    } else {
      write_err("limit: unexpected argument '" + word + "'\n");
      return 2;
    }
  }
  // Flags without a tab print the usage; the check for no flags at all is made later, in
  // cmd_limit.
  if (!tab) {
    write_err(kLimitUsage);
    return 2;
  }
  return cmd_limit(*tab, memory, cpu, tasks, clear);
}

}  // namespace quorvane::cli
