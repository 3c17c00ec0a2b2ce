// The ids of blackboard entries: "<prefix>-<ts hex>-<hash>", the prefix an
// origin id (or "legacy" for ids a reader supplies), <ts hex> the entry's ts
// in lower-case hexadecimal without leading zeros, <hash> the FNV-1a hash of
// a hash text as 16 lower-case hexadecimal digits. The hash texts are plain
// concatenations of the renderings of lib/debug_text.h. Ids are part of the
// board's format shared with peers: every byte of these recipes counts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/note.h"

namespace quorvane::fleet {

inline constexpr std::string_view kLegacyIdPrefix = "legacy";

// The name of a kind in hash texts: "Note", "Announce", "Bid", "Award", "Done".
std::string_view note_kind_name(model::NoteKind kind);

// "<prefix>-<ts hex>-<16 hex digits of hash>".
std::string note_id(std::string_view prefix, std::uint64_t ts, std::uint64_t hash);

// Hash text of an entry appended without an id: rendering of from, rendering
// of task, msg, kind name, rendering of cost.
std::string append_hash_text(const model::Note& note);

// Hash text of the note command and of legacy ids: rendering of from,
// rendering of topic, msg.
std::string topic_hash_text(const std::optional<std::string>& from, const std::optional<std::string>& topic,
                            std::string_view msg);

// The id a reader gives a line without one: "legacy-<ts hex>-<hash>" over the
// line's from, topic and msg.
std::string legacy_note_id(const model::Note& note);

}  // namespace quorvane::fleet
