// Any bytes as what a coding agent sends on its prompt socket.
//
// Invariants beyond "no crash":
// - the line reader returns exactly the lines of the input (split at line
//   feeds, a last line without one included), then the end of the stream;
// - a line that decides ("done" or "error") is a JSON object;
// - a prompt frame is one line, and for UTF-8 text it reads back as JSON
//   holding exactly the prompt text.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_socket.h"
#include "fuzz_check.h"
#include "lib/unique_fd.h"
#include "lib/utf8.h"
#include "model/json_record.h"

namespace qg = quorvane::agents;
namespace qf = quorvane::fuzz;

namespace {

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) lf = text.size();
    out.emplace_back(text.substr(pos, lf - pos));
    pos = lf + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = qf::as_text(data, size);
  quorvane::lib::UniqueFd fd(::memfd_create("frames", MFD_CLOEXEC));
  qf::check(fd.valid(), "memfd_create");
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    qf::check(n > 0, "write to memfd");
    done += static_cast<std::size_t>(n);
  }
  qf::check(::lseek(fd.get(), 0, SEEK_SET) == 0, "lseek");

  const std::vector<std::string> want = split_lines(text);
  qg::AgentLineReader reader(fd.get());
  std::size_t i = 0;
  for (;;) {
    auto line = qg::agent_socket_read_line(reader);
    qf::check(line.ok(), "reading a memfd fails", line.ok() ? "" : line.error().message);
    if (!line->has_value()) break;
    qf::check(i < want.size(), "more lines than the input holds");
    qf::check(**line == want[i], "line differs from the input's", want[i]);
    auto reply = qg::agent_socket_parse_reply(**line);
    if (reply.ok() && reply->kind != qg::AgentReply::Kind::kSkip) {
      auto value = quorvane::model::parse_json_value(**line);
      qf::check(value.ok() && value->is_object(), "a deciding frame is not an object", **line);
    }
    ++i;
  }
  qf::check(i == want.size(), "fewer lines than the input holds");

  const std::string frame = qg::agent_prompt_frame(text);
  qf::check(frame.find('\n') == std::string::npos, "prompt frame holds a line feed");
  if (quorvane::lib::is_valid_utf8(text)) {
    auto back = quorvane::model::parse_json_value(frame);
    qf::check(back.ok() && back->is_object(), "prompt frame does not read back", frame);
    const auto t = back->find("text");
    qf::check(t != back->end() && t->is_string() && t->get<std::string>() == text, "prompt text changed in the frame",
              frame);
  }
  return 0;
}
