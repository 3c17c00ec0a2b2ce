// The bodies that push a board to a peer (POST /blackboard), cut into
// batches the peer accepts: at most kPushBatchEntries entries and at most
// kPushBodyBytes bytes each, so a board of any size reaches the peer whole.
// Each body is {"entries":[...]} with the notes in board order, each in its
// line form's member order, indented with two spaces.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "model/note.h"

namespace quorvane::fleet {

// What a peer's POST /blackboard takes: at most 5000 entries in one batch,
// in a request body of at most 4 MiB.
inline constexpr std::size_t kPushBatchEntries = 5000;
inline constexpr std::size_t kPushBodyBytes = 4u << 20;

// One body per batch, in board order; an empty board gives one body with no
// entries. A note whose body alone is over the byte bound goes in a batch of
// its own (which the peer will refuse).
std::vector<std::string> push_bodies(const std::vector<model::Note>& notes,
                                     std::size_t max_entries = kPushBatchEntries,
                                     std::size_t max_bytes = kPushBodyBytes);

}  // namespace quorvane::fleet
