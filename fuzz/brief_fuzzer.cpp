// Any bytes as a project brief file.
//
// Invariants beyond "no crash":
// - the body and every front matter value are trimmed, keys are non-empty
//   and hold no ASCII capital;
// - no base directory ends with "/";
// - a brief applies to each of its absolute base directories with at least
//   that directory's length, and to nothing when it has none and is not
//   marked always;
// - the budget join of the brief alone is its body.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "agents/briefs.h"
#include "fuzz_check.h"
#include "lib/text.h"
#include "lib/utf8.h"

namespace qa = quorvane::agents;
namespace qf = quorvane::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = quorvane::lib::utf8_lossy(qf::as_text(data, size));
  const qa::FrontMatterText fm = qa::parse_front_matter_lines(text);
  qf::check(quorvane::lib::trim_ws(fm.body) == fm.body, "body not trimmed", fm.body);
  for (const auto& [key, values] : fm.keys) {
    qf::check(!key.empty(), "empty key");
    for (char c : key) qf::check(c < 'A' || c > 'Z', "key not lowered", key);
    for (const std::string& v : values) {
      qf::check(!v.empty() && quorvane::lib::trim_ws(v) == v, "value empty or not trimmed", v);
    }
  }
  const qa::ProjectBrief b = qa::parse_brief_front_matter("/briefs/f.md", text, std::string("/home/u"));
  qf::check(b.body == fm.body, "brief body differs from the parsed body");
  for (const std::string& d : b.base_dirs) {
    qf::check(d.empty() || d.back() != '/', "base directory ends with a slash", d);
    if (!d.empty() && d.front() == '/') {
      const auto spec = qa::longest_prefix_match(b, d);
      qf::check(spec && *spec >= d.size(), "a brief does not apply to its own base directory", d);
    }
  }
  if (b.base_dirs.empty() && !b.always) {
    qf::check(!qa::longest_prefix_match(b, "/any/where"), "a brief without base directory applies");
  }
  if (!b.body.empty()) {
    qf::check(qa::brief_budget_join({std::cref(b)}, 1) == b.body, "a lone brief is not sent whole");
  }
  return 0;
}
