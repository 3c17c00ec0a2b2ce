// Every record read from text: the first byte picks the record, the rest is
// the document.
//
// Invariant beyond "no crash": a record the reader accepts is written by its
// writer into a text that reads back, and writing the record read back gives
// the same text again (the written form is a fixed point).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/board.h"
#include "fleet/pull_reply.h"
#include "fuzz_check.h"
#include "model/fleet_graph.h"
#include "model/json_record.h"
#include "model/lease.h"
#include "model/note.h"
#include "model/preferences.h"
#include "model/remote_endpoint.h"
#include "model/saved_state.h"
#include "model/tab_info.h"
#include "model/tab_schedule.h"
#include "model/tab_settings.h"
#include "model/tabs_response.h"
#include "model/transcript.h"
#include "model/ws_payloads.h"

namespace qm = quorvane::model;
namespace qf = quorvane::fuzz;

namespace {

template <class Read, class Write>
void round_trip(std::string_view text, Read read, Write write) {
  auto first = read(text);
  if (!first.ok()) return;
  const std::string written = write(first.value());
  auto second = read(written);
  qf::check(second.ok(), "the reader refuses what the writer wrote",
            second.ok() ? written : second.error().message + " in " + written);
  qf::check(write(second.value()) == written, "writing the record read back changes the text", written);
}

template <class T>
void generic(std::string_view text) {
  round_trip(
      text, [](std::string_view t) { return qm::read_json<T>(t); },
      [](const T& v) { return qm::write_json(v); });
  // The same record from a value tree must not crash either.
  if (auto tree = qm::parse_json_value(text); tree.ok()) (void)qm::read_json_tree<T>(tree.value());
}

void tabs_response(std::string_view text) {
  round_trip(text, qm::tabs_response_from_json, [](const qm::TabsResponse& v) { return qm::write_json(v); });
  // Read from a stream in small pieces: the same outcome as the whole text.
  std::size_t pos = 0;
  qm::JsonFunctionSource source([&](char* buf, std::size_t cap) -> quorvane::lib::Result<std::size_t> {
    std::size_t n = text.size() - pos;
    if (n > cap) n = cap;
    if (n > 5) n = 5;
    std::memcpy(buf, text.data() + pos, n);
    pos += n;
    return n;
  });
  auto streamed = qm::read_tabs_response(source);
  auto whole = qm::tabs_response_from_json(text);
  qf::check(streamed.ok() == whole.ok(), "tab list: stream and whole text disagree");
  if (whole.ok()) {
    qf::check(streamed.value() == whole.value(), "tab list: stream and whole text read different records");
  } else {
    qf::check(streamed.error().message == whole.error().message, "tab list: different errors",
              whole.error().message + " | " + streamed.error().message);
  }
}

void note(std::string_view text) {
  round_trip(
      text, [](std::string_view t) { return qm::read_json<qm::Note>(t); }, qm::note_to_json);
  // The value form: a note read from a tree, appended as a value, reads back equal.
  auto tree = qm::parse_json_value(text);
  if (!tree.ok()) return;
  auto n = qm::note_from_value(tree.value());
  if (!n.ok()) return;
  qm::JsonValue array = qm::JsonValue::array();
  qm::note_to_value(n.value(), array);
  qf::check(array.size() == 1, "note value form: one element appended");
  auto back = qm::note_from_value(array[0]);
  qf::check(back.ok(), "note value form does not read back", back.ok() ? "" : back.error().message);
  qf::check(back.value() == n.value(), "note value form reads back different");
}

// A peer's pull reply: every note accepted writes back the same value, in
// the value form peers exchange and in the board line a merge appends.
void pull_reply(std::string_view text) {
  const quorvane::fleet::PullReply reply = quorvane::fleet::read_pull_reply(text);
  for (const qm::Note& n : reply.entries) {
    qm::JsonValue array = qm::JsonValue::array();
    qm::note_to_value(n, array);
    auto back = qm::note_from_value(array[0]);
    qf::check(back.ok() && back.value() == n, "pulled note: value form reads back different");
    const std::string line = quorvane::fleet::note_to_line(n);
    auto from_line = quorvane::fleet::parse_board_line(std::string_view(line).substr(0, line.size() - 1));
    qf::check(from_line.has_value() && *from_line == n, "pulled note: board line reads back different", line);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = qf::as_text(data + 1, size - 1);
  switch (data[0] % 16) {
    case 0: generic<qm::TabInfo>(text); break;
    case 1: round_trip(text, qm::preferences_from_json, qm::preferences_to_json); break;
    case 2: round_trip(text, qm::saved_state_from_json, [](const qm::SavedState& v) { return qm::saved_state_to_json(v); }); break;
    case 3: round_trip(text, qm::registry_from_json, qm::registry_to_json); break;
    case 4: note(text); pull_reply(text); break;
    case 5: round_trip(text, qm::ws_resize_from_json, [](const qm::WsResize& v) { return qm::write_json(v); }); break;
    case 6: round_trip(text, qm::ws_rename_from_json, [](const qm::WsRename& v) { return qm::write_json(v); }); break;
    case 7: round_trip(text, qm::graph_from_json, qm::graph_to_json); break;
    case 8: tabs_response(text); break;
    case 9: (void)qm::read_transcript_line(text); generic<qm::RawLine>(text); break;
    case 10: generic<qm::TabState>(text); break;
    case 11: generic<qm::TabResourceLimits>(text); break;
    case 12: generic<qm::TabSchedule>(text); break;
    case 13: generic<std::vector<qm::RemoteEndpoint>>(text); break;
    case 14: generic<qm::Claim>(text); break;
    case 15: generic<qm::WsTabStatus>(text); break;
  }
  return 0;
}
