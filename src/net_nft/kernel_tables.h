// The tabs' firewall tables asked of the kernel directly over netlink: one
// transaction of table changes, one table's comment by name, and the byte
// counters of every rule. None of these reads or walks another table than
// those it names (the counters excepted, which are every tab's), so what
// one tab's change costs does not grow with the tables of the others.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "net_nft/table_batch.h"

namespace quorvane::net_nft {

// Where the control-group paths of the rules are found: a rule matches the
// group whose directory under this mount has the inode the path names now.
inline constexpr std::string_view kCgroupMount = "/sys/fs/cgroup";

struct TableCounters {
  std::uint64_t tx_bytes = 0;
  std::uint64_t tx_denied_bytes = 0;

  friend bool operator==(const TableCounters&, const TableCounters&) = default;
};
using NftCounters = std::map<std::string, TableCounters>;

// The control group's id for a path relative to the mount: its directory's
// inode; none when there is no such directory.
using CgroupIdOf = std::function<std::optional<std::uint64_t>(std::string_view cgroup_path)>;
std::optional<std::uint64_t> cgroup_id_under_mount(std::string_view cgroup_path);

// The batch as the netlink messages of one transaction, sequence numbers
// counted up from `seq`; an error when a rule's control group has no id
// (nft refuses such a rule set too).
lib::Result<std::string> encode_batch(const TableBatch& batch, std::uint32_t seq, const CgroupIdOf& cgroup_id);

// Commits the batch: true when the kernel took it whole, false when it
// refused it (then nothing of it was changed) or a rule's control group is
// not there; an error when the kernel could not be asked or did not answer.
lib::Result<bool> commit_batch(const TableBatch& batch);

// The comment of one inet table, asked by its name alone (an empty text
// when it has none); none when there is no such table; an error when the
// kernel could not be asked.
lib::Result<std::optional<std::string>> inet_table_comment(const std::string& table);

// The counters of one rule message (header included) into `out`, where its
// table is one of this naming ("quorvane_"): chain "out" gives tx_bytes, a
// counted drop of chain "confine" tx_denied_bytes. Messages of other kinds
// pass; false for a rule message that cannot be read.
bool read_rule_counters(std::string_view message, NftCounters& out);

// Every "quorvane_" inet table's counters, from one dump of the rules; none
// when the dump is refused or not whole.
std::optional<NftCounters> dump_rule_counters();

}  // namespace quorvane::net_nft
