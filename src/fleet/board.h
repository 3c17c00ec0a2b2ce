// The blackboard: this host's append-only log of notes, one compact JSON
// object per line in <state>/quorvane/blackboard.jsonl, shared by client
// commands, the daemon's routes and its sweep, with no owner process.
//
// Every entry carries an id unique across hosts, so the board is a grow-only
// set between hosts: peers' batches are merged by union on the id. Only
// compaction (rewrite_board) removes entries, on the host where it runs.
//
// Writers (append, merge, the rewrite, the origin file) hold BoardLock;
// readers take no lock and skip lines they cannot read. Each append or
// merged batch goes out with one write call, and starts with a line end
// when the file does not end in one, so a fragment left by a failed write
// never swallows the next entry.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "model/note.h"

namespace quorvane::fleet {

inline constexpr std::string_view kBoardFileName = "blackboard.jsonl";
inline constexpr std::string_view kOriginFileName = "origin";
inline constexpr std::string_view kCompactingExtension = ".jsonl.compacting";
inline constexpr std::string_view kHostnameFile = "/etc/hostname";
inline constexpr std::string_view kFallbackHostname = "host";

// Error texts of the writing operations; the second placeholder is the
// system's text ("... (os error N)").
inline constexpr std::string_view kOpenError = "open {}: {}";
inline constexpr std::string_view kWriteError = "write {}: {}";

// <state>/quorvane/blackboard.jsonl, worked out on every call, unless a
// replacement path is set.
std::filesystem::path blackboard_path();

// Sets or clears the process-wide replacement path (tests and tools only;
// no command or route sets it). While it is set, board_origin caches
// nothing.
void set_blackboard_path_override(std::optional<std::filesystem::path> path);

// This host's origin id "<hostname>-<suffix>", worked out once per process:
// the trimmed /etc/hostname (else "host") and the trimmed `origin` file
// beside the board, which is created under the board lock when missing or
// blank (8 lower-case hex digits, no line end).
std::string board_origin();

// The same, uncached, from the given hostname file and board path.
std::string compute_origin(const std::filesystem::path& hostname_file, const std::filesystem::path& board);

// The entry's line: compact JSON in declaration order, then "\n".
std::string note_to_line(const model::Note& note);

// Appends one entry. An empty id becomes "<origin>-<ts hex>-<hash>" (this
// host's origin, whatever `origin` says); an absent origin becomes this
// host's. Returns the entry as written, or "open {}: {}" / "write {}: {}".
lib::Result<model::Note> append_note(model::Note note);

// Every readable entry of the board file, in file order; a file that is
// missing or cannot be read is an empty board. Never fails.
std::vector<model::Note> read_board();

// The same over a text already read. Blank lines and unreadable lines (a
// line that is not valid UTF-8 among them) are skipped, each by itself; an
// entry without an id (or with an empty one) gets its "legacy" id.
std::vector<model::Note> parse_board_lines(std::string_view text);

// One line (without its line end): the entry, or nothing when the line is
// unreadable. The id is left as the line has it (possibly empty).
std::optional<model::Note> parse_board_line(std::string_view line);

// Copies of the batch entries that a merge would keep, in batch order: id
// not empty, not on the board, not earlier in the batch.
std::vector<model::Note> new_ids_filter(const std::vector<model::Note>& existing,
                                        const std::vector<model::Note>& batch);

// Appends the new entries of a peer's batch exactly as received, in one
// write; returns how many. A batch with nothing new touches nothing (the
// file is not even created). Concurrent merges never append one id twice.
lib::Result<std::size_t> merge_notes(const std::vector<model::Note>& batch);

// Replaces the whole board with exactly these entries: written to
// blackboard.jsonl.compacting, synced, renamed over the board, directory
// synced (lib::replace_file_durably, whose texts the errors are: "create
// {}: {}", "write {}: {}", "sync {}: {}", "rename onto {}: {}"). The caller
// holds BoardLock from its read of the board to here, so no append is lost.
// After a failure the board is left as it was.
lib::Status rewrite_board(const std::vector<model::Note>& entries);

// Appends `lines` (whole lines) to the board file at `board` with one write
// call, after a "\n" when the file does not end in one. The caller holds
// BoardLock. Errors: "open {}: {}" / "write {}: {}" with the board path.
lib::Status append_board_lines(const std::filesystem::path& board, std::string_view lines);

}  // namespace quorvane::fleet
