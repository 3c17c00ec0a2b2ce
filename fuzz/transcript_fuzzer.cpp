// Any bytes as a coding agent's session transcript.
//
// Invariants beyond "no crash":
// - every message has the role "user" or "assistant" and at least one segment;
// - a tool input, when present, is compact JSON that reads back and writes
//   back to the same text;
// - the file reader returns exactly the messages of the lines read one by
//   one, and a skip count returns the tail of that list.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent_probe/transcript_messages.h"
#include "fuzz_check.h"
#include "lib/unique_fd.h"
#include "model/json_record.h"
#include "model/json_writer.h"

namespace qa = quorvane::agent_probe;
namespace qf = quorvane::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = qf::as_text(data, size);
  std::vector<qa::TranscriptMessage> by_line;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t lf = text.find('\n', pos);
    const bool last = lf == std::string_view::npos;
    if (last) lf = text.size();
    std::string_view line = text.substr(pos, lf - pos);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto m = qa::transcript_message_of_line(line)) by_line.push_back(std::move(*m));
    pos = lf + 1;
  }
  for (const qa::TranscriptMessage& m : by_line) {
    qf::check(m.role == "user" || m.role == "assistant", "role", m.role);
    qf::check(!m.segments.empty(), "a message without segments");
    for (const qa::TranscriptSegment& s : m.segments) {
      if (const auto* t = std::get_if<qa::ToolUseSegment>(&s); t && !t->input.empty()) {
        auto v = quorvane::model::parse_json_value(t->input);
        qf::check(v.ok(), "tool input does not read back", t->input);
        qf::check(quorvane::model::write_json_value(v.value()) == t->input, "tool input is not stable", t->input);
      }
    }
  }
  quorvane::lib::UniqueFd fd(::memfd_create("transcript", MFD_CLOEXEC));
  if (!fd) return 0;
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd.get(), data + written, size - written);
    if (n <= 0) return 0;
    written += static_cast<std::size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd.get());
  qf::check(qa::read_transcript_messages(path, 0) == by_line, "file read differs from the lines read one by one");
  if (by_line.size() >= 2) {
    const std::vector<qa::TranscriptMessage> tail(by_line.begin() + 1, by_line.end());
    qf::check(qa::read_transcript_messages(path, 1) == tail, "skip count does not give the tail");
  }
  return 0;
}
