/*
 * Serves a tab's text by copying what the answer needs from the matching snapshot into OutputFacts
 * under the shared-state lock, then doing all slicing, hashing and header building outside the
 * lock. choose_output_slice picks one of three bodies: the bytes after a prefix the caller proves
 * it holds, a tail of whole lines, or the whole text. output_headers shifts the cursor row by the
 * lines cut, and the entity tag hashes exactly the bytes sent.
 */
#include "api_routes/route_output.h"

#include <algorithm>
#include <chrono>

#include "api/tab_key.h"
#include "api_routes/header_values.h"
#include "api_routes/route_tab_create.h"
#include "api_routes/snapshot_view.h"
#include "lib/text.h"
#include "lib/zlib_util.h"
#include "schedule/lock.h"

namespace quorvane::api_routes {
namespace {

using Cursor = std::pair<std::uint32_t, std::uint32_t>;

// What the answer needs of the tab, copied under the shared-state lock; the
// texts are shared, not copied.
struct OutputFacts {
  TabText text;
  std::optional<Cursor> grid_cursor;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  daemon_state::SharedText color;
  bool manual_lock = false;
  std::optional<model::TabSchedule> schedule;
  std::optional<std::uint8_t> agent_state;
  std::optional<std::string> agent_label;
};

// The value is appended as given; only the agent label is escaped before it reaches here.
void add_header(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

void add_header(std::string& out, std::string_view name, std::uint64_t value) {
  add_header(out, name, std::string_view(std::to_string(value)));
}

// Counts a last line without a trailing newline: "a\nb" gives 2, "a\nb\n" gives 2, "" gives 0.
std::size_t count_lines(std::string_view text) {
  const auto n = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  return (!text.empty() && text.back() != '\n') ? n + 1 : n;
}

// Offset just after the k-th "\n" (k >= 1).
std::size_t after_newline(std::string_view text, std::size_t k) {
  std::size_t pos = 0;
  // The caller passes k below the line count, so the k-th newline exists. For "a\nb\nc" with k = 2
  // the result is 4, the start of "c".
  for (std::size_t i = 0; i < k; ++i) pos = text.find('\n', pos) + 1;
  return pos;
}

std::string output_headers(const OutputFacts& f, const OutputSlice& slice) {
  std::string h;
  h.reserve(512);
  // The row counts from the first line sent; a cursor on a line that was cut is left out. For
  // example, cursor row 5 with 3 lines cut sends row 2.
  if (f.text.cursor && f.text.cursor->first >= slice.lines_cut) {
    add_header(h, "X-Cursor-Row", f.text.cursor->first - slice.lines_cut);
    add_header(h, "X-Cursor-Col", f.text.cursor->second);
  }
  // Length and CRC describe the whole text, not the body, so they are the since and crc a later
  // request needs to match this text.
  add_header(h, "X-Output-Length", f.text.view().size());
  add_header(h, "X-Output-Crc", lib::crc32_hex(f.text.crc));
  add_header(h, "X-Output-Start", slice.start);
  add_header(h, "X-Output-Cols", f.cols);
  add_header(h, "X-Output-Rows", f.rows);
  if (f.grid_cursor) {
    add_header(h, "X-Raw-Cursor-Row", f.grid_cursor->first);
    add_header(h, "X-Raw-Cursor-Col", f.grid_cursor->second);
  }
  if (f.color && is_hex_color(*f.color)) add_header(h, "X-Tab-Bg", *f.color);

  std::optional<schedule::ScheduleState> sched;
  if (f.schedule) sched = schedule::schedule_state(*f.schedule);
  std::optional<std::string_view> reason;
  // A manual lock takes precedence; the schedule reason is given only when the schedule's state is
  // not open.
  if (f.manual_lock) {
    reason = schedule::kLockReasonManual;
  } else if (sched && !sched->open) {
    reason = schedule::kLockReasonSchedule;
  }
  if (reason) {
    add_header(h, "X-Tab-Locked", "1");
    add_header(h, "X-Tab-Locked-Reason", *reason);
  }
  // sched is always set when f.schedule is, so dereferencing it is valid here.
  if (f.schedule) write_schedule_headers(h, *f.schedule, *sched);
  if (f.agent_state) {
    if (const auto word = agent_state_word(*f.agent_state)) add_header(h, "X-Agent-State", *word);
  }
  if (f.agent_state && f.agent_label) {
    // Truncating before escaping bounds the characters taken, not the escaped length. A label is
    // sent only together with an agent state.
    const std::string label = escape_header_value(lib::truncate_chars(*f.agent_label, kAgentLabelMaxChars));
    if (!label.empty()) add_header(h, "X-Agent-Label", label);
  }
  return h;
}

}  // namespace

OutputSlice choose_output_slice(std::string_view text, std::uint32_t text_crc, std::optional<std::uint64_t> since,
                                std::optional<std::uint32_t> crc, std::optional<std::uint64_t> lines) {
  OutputSlice slice;
  // A since beyond the text's size skips the delta form and falls through to the lines form.
  if (since && crc && *since <= text.size()) {
    const auto n = static_cast<std::size_t>(*since);
    std::uint32_t prefix_crc = 0;
    // The whole-length case reuses the stored CRC instead of hashing again; a since of 0 leaves
    // the prefix CRC at 0 unhashed.
    if (n == text.size()) {
      prefix_crc = text_crc;
    } else if (n != 0) {
      prefix_crc = lib::crc32(text.substr(0, n));
    }
    // A mismatch returns start 0 (the whole text) and does not fall back to `lines`. For example,
    // with a 100-byte text, since = 60 and a matching crc, bytes 60 to 99 are sent.
    if (prefix_crc == *crc) slice.start = n;
    return slice;
  }
  // lines = 0 means the whole text; asking for at least as many lines as exist also leaves the
  // slice at 0.
  if (lines && *lines != 0) {
    const std::size_t count = count_lines(text);
    if (count > *lines) {
      slice.lines_cut = count - static_cast<std::size_t>(*lines);
      slice.start = after_newline(text, slice.lines_cut);
    }
  }
  return slice;
}

void route_get_output(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                      std::optional<std::uint64_t> since, std::optional<std::uint32_t> crc,
                      std::optional<std::uint64_t> lines, bool accepts_gzip) {
  const std::optional<api::TabKeyRef> key = api::cut_tab_key(path, kOutputSuffix);
  if (!key) {
    api::write_json_error(w, 404, kInvalidTabKey);
    return;
  }
  OutputFacts f;
  // Only copies happen inside the lock. The lambda's return tells whether the key resolved to a
  // snapshot.
  const bool found = state.data().with([&](const daemon_state::SharedStateData& d) {
    const auto index = resolve_snapshot(d.snapshots, *key);
    if (!index) return false;
    const daemon_state::TabSnapshot& s = d.snapshots[*index];
    // The text is shared with the snapshot rather than copied, so holding it after the lock is
    // released keeps it alive.
    f.text = tab_text(s);
    f.grid_cursor = grid_cursor(s);
    f.cols = s.cols;
    f.rows = s.rows;
    f.color = s.color;
    f.manual_lock = s.locked;
    f.schedule = s.schedule;
    if (s.agent_status) {
      f.agent_state = s.agent_status->state;
      f.agent_label = s.agent_status->label;
    }
    return true;
  });
  if (!found) {
    api::write_json_error(w, 404, kTabNotFound);
    return;
  }

  const std::string_view text = f.text.view();
  const OutputSlice slice = choose_output_slice(text, f.text.crc, since, crc, lines);
  const std::string_view body = text.substr(slice.start);
  const std::string headers = output_headers(f, slice);
  // The full-text CRC is reused when the body is the whole text; a partial body is hashed on its
  // own, so equal tags mean equal bytes sent.
  const std::string tag = lib::crc32_hex(slice.start == 0 ? f.text.crc : lib::crc32(body));
  // Every request of the same snapshot shares its text; only a compressed
  // answer is a copy of its own.
  api::write_cached_response(w, kTextContentType, body, accepts_gzip, std::nullopt, headers, tag, f.text.text);
}

}  // namespace quorvane::api_routes
