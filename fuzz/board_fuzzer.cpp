// The board's line reader over arbitrary bytes: it never crashes, and every
// entry it reads writes a line that reads back as the same entry (the id a
// reader supplied for a line without one is written out and kept).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fleet/board.h"
#include "fuzz_check.h"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto notes = fleet::parse_board_lines(text);
  std::string rewritten;
  for (const auto& n : notes) {
    fuzz::check(!n.id.empty(), "an entry read without an id");
    const std::string line = fleet::note_to_line(n);
    fuzz::check(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1,
                "a written line is not one line", line);
    const auto back = fleet::parse_board_line(std::string_view(line).substr(0, line.size() - 1));
    fuzz::check(back.has_value(), "a written line does not read back", line);
    fuzz::check(*back == n, "a written line reads back as another entry", line);
    rewritten += line;
  }
  fuzz::check(fleet::parse_board_lines(rewritten) == notes, "the rewritten board reads differently", rewritten);
  return 0;
}
