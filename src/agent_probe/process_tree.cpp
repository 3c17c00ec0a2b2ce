/*
 * Every query here is a walk_tree call with its own visitor. Finding the agent stops at the first
 * match, sampling and resident memory prune subtrees whose files cannot be read, and the busy
 * check stops at the first running descendant. The visitors read through the ProcFs they are
 * given. No visited set is kept, so only the step cap bounds a walk in which an id appears again.
 */
#include "agent_probe/process_tree.h"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace quorvane::agent_probe {
namespace {

// No process tree holds more processes than the kernel has ids (its largest
// pid_max); a walk never examines more, whatever the files say.
constexpr std::size_t kMaxWalkSteps = 4u * 1024u * 1024u;

// Appends in file order, so the child listed last is popped first.
void push_children(std::vector<std::uint32_t>& stack, std::uint32_t pid, const ProcFs& proc) {
  const std::vector<std::uint32_t> kids = proc.children(pid);
  stack.insert(stack.end(), kids.begin(), kids.end());
}

// What a walk does after visiting a process.
enum class Walk { kBelow, kNotBelow, kStop };

// Walks the tree from `root` depth first (the last listed child first), at
// most kMaxWalkSteps processes: `visit(pid)` says whether to go on below
// that process, to leave its subtree out, or to stop.
template <typename Visit>
void walk_tree(std::uint32_t root, const ProcFs& proc, Visit visit) {
  // Each pop counts as a step, so the visitor is called at most kMaxWalkSteps times. Ids still on
  // the stack when the cap is reached are never visited.
  std::vector<std::uint32_t> stack{root};
  for (std::size_t steps = 0; !stack.empty() && steps < kMaxWalkSteps; ++steps) {
    const std::uint32_t pid = stack.back();
    stack.pop_back();
    const Walk next = visit(pid);
    if (next == Walk::kStop) return;
    if (next == Walk::kBelow) push_children(stack, pid, proc);
  }
}

// Fields of a stat line after the command name, numbered from 0 (the
// kernel's field 3, the state).
constexpr std::size_t kUtimeField = 11;
constexpr std::size_t kStimeField = 12;
constexpr std::size_t kThreadsField = 17;

struct StatFigures {
  std::uint64_t cpu_ticks = 0;
  std::uint64_t threads = 0;
};

// Splits after the last ')' so that blanks or parentheses in the command name cannot shift the
// fields. At least 18 fields must follow, because index 17 is used.
std::optional<StatFigures> parse_stat(std::string_view stat) {
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  const std::vector<std::string_view> fields = split_ascii_ws(stat.substr(close + 1));
  if (fields.size() <= kThreadsField) return std::nullopt;
  const auto utime = parse_u64(fields[kUtimeField]);
  const auto stime = parse_u64(fields[kStimeField]);
  const auto threads = parse_u64(fields[kThreadsField]);
  if (!utime || !stime || !threads) return std::nullopt;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Saturates user plus system time at the uint64 maximum.
  return StatFigures{*utime > max - *stime ? max : *utime + *stime, *threads};
}

struct StatusFigures {
  std::uint64_t rss_kb = 0;
  std::uint64_t voluntary = 0;
  std::uint64_t nonvoluntary = 0;
};

// Takes the first word after the key; for example, "  1234 kB" gives 1234. A missing or
// non-numeric word gives 0.
std::uint64_t first_token_value(std::string_view rest) {
  const std::vector<std::string_view> words = split_ascii_ws(rest);
  if (words.empty()) return 0;
  return parse_u64(words.front()).value_or(0);
}

// An absent key leaves 0. A key that appears again on a later line overwrites the earlier value.
StatusFigures parse_status(std::string_view status) {
  constexpr std::string_view kRss = "VmRSS:";
  constexpr std::string_view kVoluntary = "voluntary_ctxt_switches:";
  constexpr std::string_view kNonvoluntary = "nonvoluntary_ctxt_switches:";
  StatusFigures f;
  std::size_t pos = 0;
  while (pos < status.size()) {
    std::size_t end = status.find('\n', pos);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(kRss)) {
      f.rss_kb = first_token_value(line.substr(kRss.size()));
    } else if (line.starts_with(kVoluntary)) {
      f.voluntary = first_token_value(line.substr(kVoluntary.size()));
    } else if (line.starts_with(kNonvoluntary)) {
      f.nonvoluntary = first_token_value(line.substr(kNonvoluntary.size()));
    }
  }
  return f;
}

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// When b is 0 the result is 0 without dividing. Otherwise the product clamps when it would exceed
// the maximum; for example, a = 2^63 and b = 2 clamps because 2^63 is greater than max / 2.
std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b ? std::numeric_limits<std::uint64_t>::max()
                                                                      : a * b;
}

// The resident pages of a statm line: its second field.
std::optional<std::uint64_t> statm_resident_pages(std::string_view statm) {
  const std::vector<std::string_view> fields = split_ascii_ws(statm);
  if (fields.size() < 2) return std::nullopt;
  return parse_u64(fields[1]);
}

}  // namespace

// Removes only one trailing line feed, so a trailing blank, a carriage return or a second line
// feed leaves a name that does not match.
bool is_agent_name(std::string_view comm) {
  if (!comm.empty() && comm.back() == '\n') comm.remove_suffix(1);
  return std::find(kAgentProgramNames.begin(), kAgentProgramNames.end(), comm) != kAgentProgramNames.end();
}

std::optional<std::uint32_t> proc_owner_uid(std::string_view pid_text, const ProcFs& proc) {
  return proc.owner_uid(pid_text);
}

std::optional<std::uint32_t> find_agent_process(std::uint32_t root, const ProcFs& proc) {
  // The daemon's uid, taken from the owner of <root>/self. If it cannot be read, no process can
  // match, so the walk runs to its end and finds nothing.
  const std::optional<std::uint32_t> own_uid = proc_owner_uid("self", proc);
  std::optional<std::uint32_t> found;
  walk_tree(root, proc, [&](std::uint32_t pid) {
    const std::optional<std::string> comm = proc.read(pid, "comm");
    if (comm && is_agent_name(*comm)) {
      const std::optional<std::uint32_t> uid = proc_owner_uid(std::to_string(pid), proc);
      // An agent owned by another user does not stop the walk, and its children are still
      // searched.
      if (uid && own_uid && *uid == *own_uid) {
        found = pid;
        return Walk::kStop;
      }
    }
    return Walk::kBelow;
  });
  return found;
}

std::optional<ProcTreeSample> sample_proc_tree(std::uint32_t root, const ProcFs& proc) {
  ProcTreeSample sum;
  walk_tree(root, proc, [&](std::uint32_t pid) {
    const std::optional<std::string> stat_text = proc.read(pid, "stat");
    // The visitor returns without pushing children, so the whole subtree is left out.
    if (!stat_text) return Walk::kNotBelow;
    const std::optional<StatFigures> stat = parse_stat(*stat_text);
    if (!stat) return Walk::kNotBelow;
    StatusFigures status;
    // A status file that cannot be read adds zero memory and zero switches, but the process still
    // counts toward cpu_ticks, threads and processes.
    if (const std::optional<std::string> status_text = proc.read(pid, "status")) status = parse_status(*status_text);
    sum.cpu_ticks = add_sat(sum.cpu_ticks, stat->cpu_ticks);
    sum.threads = add_sat(sum.threads, stat->threads);
    sum.rss_kb = add_sat(sum.rss_kb, status.rss_kb);
    sum.voluntary_switches = add_sat(sum.voluntary_switches, status.voluntary);
    sum.nonvoluntary_switches = add_sat(sum.nonvoluntary_switches, status.nonvoluntary);
    // Caps the process count at the uint32 maximum instead of wrapping.
    if (sum.processes < std::numeric_limits<std::uint32_t>::max()) ++sum.processes;
    return Walk::kBelow;
  });
  // When no process could be read, including a root that is gone, the result is nothing rather
  // than an all-zero sample.
  if (sum.processes == 0) return std::nullopt;
  return sum;
}

// Computed once per process. A failed sysconf, which returns -1, or a page below 1024 bytes falls
// back to 4 KiB; a 16384-byte page gives 16.
std::uint64_t system_page_kib() {
  static const std::uint64_t kib = [] {
    const long bytes = ::sysconf(_SC_PAGESIZE);
    return bytes >= 1024 ? static_cast<std::uint64_t>(bytes) / 1024 : std::uint64_t{4};
  }();
  return kib;
}

std::optional<std::uint64_t> tree_resident_kib(std::uint32_t root, const ProcFs& proc, std::uint64_t page_kib) {
  std::uint64_t sum = 0;
  bool read_any = false;
  walk_tree(root, proc, [&](std::uint32_t pid) {
    const std::optional<std::string> statm = proc.read(pid, "statm");
    if (!statm) return Walk::kNotBelow;
    const std::optional<std::uint64_t> pages = statm_resident_pages(*statm);
    if (!pages) return Walk::kNotBelow;
    // Each process's pages times page_kib is clamped before it is added; for example, 500 pages at
    // 4 KiB adds 2000.
    sum = add_sat(sum, mul_sat(*pages, page_kib));
    read_any = true;
    return Walk::kBelow;
  });
  // read_any tells an unreadable tree apart from a tree whose processes all report zero resident
  // pages.
  if (!read_any) return std::nullopt;
  return sum;
}

// Takes the byte two after ')', which assumes one blank before the state letter. "1 (x)" and "1
// (x) " both give nothing.
std::optional<char> stat_state_letter(std::string_view stat) {
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size()) return std::nullopt;
  return stat[close + 2];
}

// The root is visited but never tested, so an agent that is itself running does not count as busy.
// When a descendant's stat cannot be read, the visitor still returns kBelow, so its children file
// is still read.
bool has_busy_descendant(std::uint32_t agent, const ProcFs& proc) {
  bool busy = false;
  walk_tree(agent, proc, [&](std::uint32_t pid) {
    if (pid != agent) {
      if (const std::optional<std::string> stat = proc.read(pid, "stat")) {
        const std::optional<char> state = stat_state_letter(*stat);
        // An absent optional compares unequal to both letters, so a stat line without a state
        // letter does not count as busy.
        if (state == 'R' || state == 'D') {
          busy = true;
          return Walk::kStop;
        }
      }
    }
    return Walk::kBelow;
  });
  return busy;
}

}  // namespace quorvane::agent_probe
