#include "fleet/push_batches.h"

#include "model/json_record.h"

namespace quorvane::fleet {

namespace {

constexpr std::string_view kHead = "{\n  \"entries\": [";
constexpr std::string_view kEntryLead = "\n    ";  // an entry of the array, two levels in
constexpr std::string_view kTail = "\n  ]\n}";
constexpr std::string_view kEmpty = "{\n  \"entries\": []\n}";

// The note as pretty JSON two levels in: the text at the top level with
// every line after the first indented by four more spaces (strings hold no
// raw line end, so every "\n" is the writer's).
std::string entry_text(const model::Note& note) {
  const std::string alone = model::write_json(note, model::JsonStyle::kPretty);
  std::string out;
  out.reserve(alone.size() + alone.size() / 8);
  for (const char c : alone) {
    out.push_back(c);
    if (c == '\n') out.append("    ");
  }
  return out;
}

}  // namespace

std::vector<std::string> push_bodies(const std::vector<model::Note>& notes, std::size_t max_entries,
                                     std::size_t max_bytes) {
  std::vector<std::string> bodies;
  if (notes.empty()) {
    bodies.emplace_back(kEmpty);
    return bodies;
  }
  std::string body;
  std::size_t count = 0;
  auto finish = [&] {
    body += kTail;
    bodies.push_back(std::move(body));
    body.clear();
    count = 0;
  };
  for (const model::Note& note : notes) {
    const std::string entry = entry_text(note);
    // Bytes this entry adds: a comma after an earlier one, the lead, the text.
    const std::size_t adds = (count > 0 ? 1 : 0) + kEntryLead.size() + entry.size();
    if (count > 0 && (count == max_entries || body.size() + adds + kTail.size() > max_bytes)) finish();
    if (count == 0) body = kHead;
    if (count > 0) body += ',';
    body += kEntryLead;
    body += entry;
    ++count;
  }
  finish();
  return bodies;
}

}  // namespace quorvane::fleet
