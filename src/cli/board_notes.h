// `note` (post a plain message to this host's blackboard) and `notes` (list
// the board). Both work on the board file directly, without a daemon.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/client_io.h"
#include "model/note.h"

namespace quorvane::cli {

inline constexpr std::string_view kNoteUsage = "note: usage: quorvane note [--topic T] [--from NAME] <msg>\n";
inline constexpr std::string_view kNotePrefix = "note";
inline constexpr std::string_view kNotesSinceNeedsValue = "notes: --since needs a value\n";
inline constexpr std::string_view kNotesSinceNotNumber = "notes: --since must be a whole number\n";
inline constexpr std::string_view kNoNotes = "(no notes)\n";

// Appends a plain note made here and now: id "<origin>-<ts hex>-<hash>" over
// from, topic and msg, so two identical notes in one second share one id.
// Silent on success (0); "note: open {}: {}" / "note: write {}: {}" and 1 on
// failure.
int append_cli_note(const std::optional<std::string>& topic, const std::optional<std::string>& from,
                    const std::string& msg);

// The entries numbered from 0 in board order, from `since` on, of `topic`
// when one is given (byte equality; entries without a topic drop out).
std::vector<std::pair<std::uint64_t, const model::Note*>> filter_notes(const std::vector<model::Note>& notes,
                                                                      const std::optional<std::string>& topic,
                                                                      std::uint64_t since);

// "#{n} " + "[{topic}] " when present + "{from}: " when present + msg, the
// note's texts (which gossip brings from other hosts) with their control
// characters escaped, but for the line feeds of msg.
std::string format_note_line(std::uint64_t index, const model::Note& note);

// Lists the board: one line per kept entry, or "(no notes)".
void cmd_notes(const std::optional<std::string>& topic, std::uint64_t since);

}  // namespace quorvane::cli
