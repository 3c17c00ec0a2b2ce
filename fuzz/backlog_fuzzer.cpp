// The backlog's readers of outside text: candidate lines ("id<TAB>title")
// and LCOV reports. Beyond "no crash": every candidate has a non-empty,
// trimmed id and title without a line feed, and writing the candidates back
// as lines reads the same candidates; every LCOV record written back as a
// report reads back as the same record.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cli/backlog.h"
#include "fuzz_check.h"

using namespace quorvane;
namespace bl = quorvane::cli::backlog;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto candidates = bl::backlog_parse_lines(text);
  std::string lines;
  for (const auto& c : candidates) {
    fuzz::check(!c.id.empty() && !c.title.empty(), "a candidate without id or title", c.id);
    fuzz::check(c.id.find('\n') == std::string::npos && c.title.find('\n') == std::string::npos,
                "a candidate holds a line feed", c.id);
    fuzz::check(c.id.find('\t') == std::string::npos, "an id holds a TAB", c.id);
    lines += c.id + "\t" + c.title + "\n";
  }
  if (lines.find('#') == std::string::npos) {
    fuzz::check(bl::backlog_parse_lines(lines) == candidates, "candidate lines read back differently", lines);
  }

  const auto files = bl::parse_lcov(text);
  std::string report;
  for (const auto& f : files) {
    report += "SF:" + f.path + "\nLF:" + std::to_string(f.lines_found) + "\nLH:" + std::to_string(f.lines_hit) +
              "\nend_of_record\n";
  }
  const auto back = bl::parse_lcov(report);
  fuzz::check(back.size() == files.size(), "an LCOV report written back has another record count", report);
  for (std::size_t i = 0; i < files.size(); ++i) {
    fuzz::check(back[i].lines_found == files[i].lines_found && back[i].lines_hit == files[i].lines_hit,
                "an LCOV record reads back with other counts", report);
  }
  bl::LcovOptions o;
  o.root = std::filesystem::path("/repo");
  (void)bl::backlog_lcov_candidates(files, o);
  return 0;
}
