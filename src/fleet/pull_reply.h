// A peer's GET /blackboard reply as gossip reads it: the origin it reports
// and the entries that read as notes. Only `origin` (a string) and `entries`
// (an array) are looked at; a body that is not a JSON object is an empty
// reply. An element that does not read as a note is skipped and counted,
// never voiding the rest of the batch. A body nested deeper than the JSON
// reader goes is no empty reply but one that cannot be read: `unreadable`
// then says why, and nothing else is set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/note.h"

namespace quorvane::fleet {

struct PullReply {
  std::optional<std::string> origin;
  std::vector<model::Note> entries;
  std::uint64_t skipped = 0;
  std::optional<std::string> unreadable;  // the reader's error text
};

PullReply read_pull_reply(std::string_view body);

}  // namespace quorvane::fleet
