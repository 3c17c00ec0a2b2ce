/*
 * Implements the `note` and `notes` commands directly on the board file. cmd_note parses its words
 * and passes the first plain word to append_cli_note, which builds the note, stamps it with this
 * host's origin and an id, and appends its line while holding a BoardLock. parse_notes_args reads
 * --topic and --since and calls cmd_notes. cmd_notes reads the whole board, keeps entries by their
 * position and topic with filter_notes, and prints each one through format_note_line.
 */
#include "cli/board_notes.h"

#include <fmt/format.h>

#include "cli/client_handlers.h"
#include "fleet/board.h"
#include "fleet/board_lock.h"
#include "fleet/fnv.h"
#include "fleet/note_ids.h"
#include "lib/debug_quote.h"
#include "lib/whole_number.h"

namespace quorvane::cli {

namespace {

constexpr std::string_view kFromFlag = "--from";
constexpr std::string_view kTopicFlag = "--topic";
constexpr std::string_view kSinceFlag = "--since";
constexpr std::string_view kEndOfOptions = "--";

}  // namespace

int append_cli_note(const std::optional<std::string>& topic, const std::optional<std::string>& from,
                    const std::string& msg) {
  const std::filesystem::path board = fleet::blackboard_path();
  model::Note note = model::make_note(model::NoteKind::kNote, from, msg);
  note.topic = topic;
  const std::string origin = fleet::board_origin();
  note.origin = origin;
  note.id = fleet::note_id(origin, note.ts, fleet::fnv1a64(fleet::topic_hash_text(from, topic, msg)));
  // The lock is held until the function returns, so it covers the append. The note is built before
  // the lock is taken, which keeps the locked span to the write alone.
  fleet::BoardLock lock(board);
  lib::Status st = fleet::append_board_lines(board, fleet::note_to_line(note));
  if (!st) {
    write_err_line(kNotePrefix, st.error().message);
    return 1;
  }
  return 0;
}

int cmd_note(Args args) {
  std::optional<std::string> topic;
  std::optional<std::string> from;
  std::optional<std::string> msg;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    // Flags count only before "--". After it, a flag word is plain text, so `note -- --from` posts
    // the message "--from".
    if (!options_ended && (w == kFromFlag || w == kTopicFlag)) {
      std::optional<std::string>& slot = w == kFromFlag ? from : topic;
      // A flag with no value after it clears that slot and ends parsing. So `note hi --topic a
      // --topic` posts "hi" with no topic.
      if (i + 1 >= args.size()) {
        slot.reset();
        break;
      }
      slot = args[++i];
      continue;
    }
    if (!options_ended && w == kEndOfOptions) {
      options_ended = true;
      continue;
    }
    // Only the first plain word becomes the message and later words are dropped. Given the words
    // `a b`, the message is "a", so a message with spaces must be passed as one argument.
    if (!msg) msg = w;
  }
  if (!msg) {
    write_err(kNoteUsage);
    return 2;
  }
  return append_cli_note(topic, from, *msg);
}

std::vector<std::pair<std::uint64_t, const model::Note*>> filter_notes(const std::vector<model::Note>& notes,
                                                                      const std::optional<std::string>& topic,
                                                                      std::uint64_t since) {
  std::vector<std::pair<std::uint64_t, const model::Note*>> out;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    // Positions are counted over the whole board before the topic test. A note therefore keeps the
    // same printed number under any --topic or --since.
    if (i < since) continue;
    // Both sides are optionals, so an entry with no topic never equals a topic that was given.
    if (topic && notes[i].topic != topic) continue;
    out.emplace_back(i, &notes[i]);
  }
  return out;
}

std::string format_note_line(std::uint64_t index, const model::Note& note) {
  std::string line = fmt::format("#{} ", index);
  if (note.topic) line += fmt::format("[{}] ", lib::escape_controls(*note.topic));
  if (note.from) line += fmt::format("{}: ", lib::escape_controls(*note.from));
  // A message's line feeds continue on the next output line and its tabs
  // stand as written; every other control character is escaped.
  line += lib::escape_controls(note.msg, true);
  return line;
}

void cmd_notes(const std::optional<std::string>& topic, std::uint64_t since) {
  const std::vector<model::Note> notes = fleet::read_board();
  const auto kept = filter_notes(notes, topic, since);
  if (kept.empty()) {
    write_out(kNoNotes);
    return;
  }
  std::string out;
  for (const auto& [index, note] : kept) {
    out += format_note_line(index, *note);
    out += '\n';
  }
  write_out(out);
}

int parse_notes_args(Args args) {
  std::optional<std::string> topic;
  std::uint64_t since = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    // Words other than the two flags are ignored here, and "--" gets no special meaning.
    if (w == kTopicFlag) {
      // A trailing --topic with no value drops any topic given earlier, so the whole board is
      // listed.
      if (i + 1 >= args.size()) {
        topic.reset();
        break;
      }
      topic = args[++i];
    } else if (w == kSinceFlag) {
      if (i + 1 >= args.size()) {
        write_err(kNotesSinceNeedsValue);
        return 2;
      }
      // A value that parse_whole_number rejects ends the command with usage status 2 and prints
      // nothing.
      auto n = lib::parse_whole_number(args[++i]);
      if (!n) {
        write_err(kNotesSinceNotNumber);
        return 2;
      }
      since = *n;
    }
  }
  cmd_notes(topic, since);
  return 0;
}

}  // namespace quorvane::cli
