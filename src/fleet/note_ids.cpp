/*
 * Builds blackboard entry ids and the hash texts they are hashed from; legacy_note_id chains
 * topic_hash_text, fnv1a64 and note_id.
 */
#include "fleet/note_ids.h"

#include <charconv>

#include "fleet/fnv.h"
#include "lib/debug_text.h"

namespace quorvane::fleet {

std::string_view note_kind_name(model::NoteKind kind) {
  switch (kind) {
    case model::NoteKind::kNote: return "Note";
    case model::NoteKind::kAnnounce: return "Announce";
    case model::NoteKind::kBid: return "Bid";
    case model::NoteKind::kAward: return "Award";
    case model::NoteKind::kDone: return "Done";
  }
  // Reached only for a value outside the enumerators, which then hashes as a plain note.
  return "Note";
}

std::string note_id(std::string_view prefix, std::uint64_t ts, std::uint64_t hash) {
  std::string out;
  out.reserve(prefix.size() + 40);
  out.append(prefix);
  out += '-';
  char buf[20];
  // to_chars in base 16 writes lower-case digits without leading zeros, for example ts 255 gives
  // "ff". A 64-bit value needs at most 16 digits, so 20 bytes is enough.
  auto r = std::to_chars(buf, buf + sizeof buf, ts, 16);
  out.append(buf, r.ptr);
  out += '-';
  static constexpr char kHex[] = "0123456789abcdef";
  // Always 16 digits, high nibble first, with zeros kept: for example, hash 0x1f gives
  // "000000000000001f".
  for (int shift = 60; shift >= 0; shift -= 4) out += kHex[(hash >> shift) & 0xf];
  return out;
}

std::string append_hash_text(const model::Note& note) {
  std::string text;
  lib::append_debug_option(text, note.from);
  lib::append_debug_option(text, note.task);
  text += note.msg;
  // The kind name is part of the text, so the same message under different kinds hashes
  // differently.
  text += note_kind_name(note.kind);
  lib::append_debug_option(text, note.cost);
  return text;
}

std::string topic_hash_text(const std::optional<std::string>& from, const std::optional<std::string>& topic,
                            std::string_view msg) {
  std::string text;
  lib::append_debug_option(text, from);
  lib::append_debug_option(text, topic);
  text += msg;
  return text;
}

std::string legacy_note_id(const model::Note& note) {
  return note_id(kLegacyIdPrefix, note.ts, fnv1a64(topic_hash_text(note.from, note.topic, note.msg)));
}

}  // namespace quorvane::fleet
