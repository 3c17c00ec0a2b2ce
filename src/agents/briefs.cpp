/*
 * Builds the text a coding-agent session receives at start. It begins with an agent brief from the
 * user's or machine's file, falling back to the built-in one. Project briefs chosen by working
 * directory follow it. Project briefs are Markdown files from two brief directories; each is split
 * into front matter keys and a body and matched against the cwd by its basedir values or its
 * always flag. The selected briefs are ordered from least to most specific and cut to a byte
 * budget from the least specific end. session_start_payload wraps the result as hook JSON.
 */
#include "agents/briefs.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "lib/file_io.h"
#include "lib/paths.h"
#include "lib/text.h"
#include "lib/utf8.h"
#include "model/json_writer.h"

namespace quorvane::agents {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kFenceOpen = "---";
constexpr std::string_view kFenceClose = "---";
constexpr std::string_view kFenceCloseAlt = "...";
constexpr std::string_view kHomePrefix = "~/";
constexpr std::string_view kMdExtension = "md";
constexpr std::string_view kBodyJoin = "\n\n";
// Compared after lowercasing, so "Yes" and "TRUE" count too; any other value makes always false.
constexpr std::string_view kAlwaysTrue[] = {"1", "yes", "true"};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A text made only of slashes becomes empty: "/" trims to "".
std::string_view trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Lines split at LF, a CR directly before the LF dropped; a last line without
// LF kept as it is. An empty text has no line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // A text ending in LF gets no trailing empty line: "a\nb\n" splits into "a" and "b".
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) {
      out.push_back(text.substr(pos));
      break;
    }
    std::string_view line = text.substr(pos, lf - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    pos = lf + 1;
  }
  return out;
}

// The components of a path text: the root ("/") first for an absolute path,
// then the names; empty and "." components are dropped except a leading "."
// of a relative path.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  if (p.empty()) return out;
  std::size_t pos = 0;
  if (p.front() == '/') {
    out.push_back("/");
    while (pos < p.size() && p[pos] == '/') ++pos;
  }
  // Example: "/a//b/./c/" gives "/", "a", "b", "c", and "./x" keeps its "." as "." and "x". ".."
  // is kept as a name and never resolved, so "a/../b" stays three components.
  bool first = out.empty();
  while (pos < p.size()) {
    std::size_t end = p.find('/', pos);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view c = p.substr(pos, end - pos);
    if (!c.empty() && (c != "." || first)) out.push_back(c);
    first = false;
    pos = end;
    while (pos < p.size() && p[pos] == '/') ++pos;
  }
  return out;
}

// Whole components are compared, so base "/home/a" does not prefix "/home/ab".
bool starts_with_components(const std::vector<std::string_view>& path, const std::vector<std::string_view>& base) {
  if (base.size() > path.size()) return false;
  return std::equal(base.begin(), base.end(), path.begin());
}

// An unset variable and one that is not valid UTF-8 are both treated as absent.
std::optional<std::string> env_utf8(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !lib::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

BriefRoots default_brief_roots() { return BriefRoots{fs::path(kMachineBriefRoot), lib::config_dir()}; }

// This order is only the load order; select_briefs_for_cwd sorts the briefs again.
std::vector<fs::path> brief_dirs(const BriefRoots& roots) {
  return {roots.machine_root / kBriefsDirName, roots.config_root / lib::kProductDirName / kBriefsDirName};
}

// Compares component by component, not raw text. "/a/b" sorts before "/a-b" because component "a"
// is a prefix of "a-b", while raw byte order would put "-" before "/".
bool path_components_less(const fs::path& a, const fs::path& b) {
  const std::vector<std::string_view> ca = components(a.native());
  const std::vector<std::string_view> cb = components(b.native());
  return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
}

// The extension test ignores case, so "Notes.MD" counts; a name starting with its only dot, such
// as ".md", is skipped. A directory that cannot be opened gives an empty list, and an error midway
// keeps what was found.
std::vector<fs::path> brief_md_filter(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;
    if (ascii_lower(std::string_view(name).substr(dot + 1)) != kMdExtension) continue;
    out.push_back(it->path());
  }
  return out;
}

// Several leading BOMs are all stripped before the fence test. Only the first three characters are
// checked, so a first line "---x" opens front matter with "x" as its first line. Line breaks right
// after the fence are dropped as well. Without a closing "---" or "..." line there is no front
// matter, and the body comes from text itself rather than the BOM-stripped rest.
FrontMatterText parse_front_matter_lines(std::string_view text) {
  std::string_view rest = text;
  while (rest.starts_with(kBom)) rest.remove_prefix(kBom.size());
  FrontMatterText out;
  auto no_front_matter = [&] {
    out.keys.clear();
    out.body = std::string(lib::trim_ws(text));
    return out;
  };
  if (!rest.starts_with(kFenceOpen)) return no_front_matter();
  rest.remove_prefix(kFenceOpen.size());
  while (!rest.empty() && (rest.front() == '\r' || rest.front() == '\n')) rest.remove_prefix(1);
  const std::vector<std::string_view> lines = split_lines(rest);
  std::size_t close = 0;
  while (close < lines.size()) {
    const std::string_view t = lib::trim_ws(lines[close]);
    if (t == kFenceClose || t == kFenceCloseAlt) break;
    ++close;
  }
  if (close == lines.size()) return no_front_matter();
  for (std::size_t i = 0; i < close; ++i) {
    const std::string_view line = lines[i];
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Keys are lowercased, and repeated keys gather their values in file order; a line without a
    // colon, or with an empty key or value, is ignored. Example: "BaseDir: ~/src/" gives key
    // "basedir" with value "~/src/".
    const std::string key = ascii_lower(lib::trim_ws(line.substr(0, colon)));
    const std::string_view value = lib::trim_ws(line.substr(colon + 1));
    if (key.empty() || value.empty()) continue;
    out.keys[key].emplace_back(value);
  }
  std::string body;
  // Body lines are rejoined with bare LF, so CRLF line ends in the body become LF.
  for (std::size_t i = close + 1; i < lines.size(); ++i) {
    if (i > close + 1) body.push_back('\n');
    body.append(lines[i]);
  }
  out.body = std::string(lib::trim_ws(body));
  return out;
}

// Only a "~/" prefix is expanded. Example: "~/src/" with home "/home/u/" becomes "/home/u/src".
// Without a home, the value is kept as written, trailing slash included.
ProjectBrief parse_brief_front_matter(const fs::path& path, std::string_view text,
                                      const std::optional<std::string>& home) {
  FrontMatterText fm = parse_front_matter_lines(text);
  ProjectBrief b;
  b.path = path;
  b.body = std::move(fm.body);
  if (auto it = fm.keys.find(std::string(kBasedirKey)); it != fm.keys.end()) {
    for (const std::string& v : it->second) {
      if (std::string_view(v).starts_with(kHomePrefix)) {
        if (!home) {
          b.base_dirs.push_back(v);
          continue;
        }
        std::string joined(trim_trailing_slashes(*home));
        joined.push_back('/');
        joined.append(std::string_view(v).substr(kHomePrefix.size()));
        b.base_dirs.emplace_back(trim_trailing_slashes(joined));
      } else {
        // A basedir of "/" trims to "", whose empty component list prefixes every cwd, so such a
        // brief matches everywhere with score 0.
        b.base_dirs.emplace_back(trim_trailing_slashes(v));
      }
    }
  }
  // Only the first always value counts.
  if (auto it = fm.keys.find(std::string(kAlwaysKey)); it != fm.keys.end() && !it->second.empty()) {
    const std::string v = ascii_lower(it->second.front());
    b.always = std::find(std::begin(kAlwaysTrue), std::end(kAlwaysTrue), v) != std::end(kAlwaysTrue);
  }
  return b;
}

ProjectBrief parse_brief_front_matter(const fs::path& path, std::string_view text) {
  return parse_brief_front_matter(path, text, env_utf8("HOME"));
}

// Files that cannot be read, are not UTF-8 or have an empty body after parsing are skipped
// silently; HOME is read once for all files.
std::vector<ProjectBrief> load_project_briefs(const BriefRoots& roots) {
  std::vector<ProjectBrief> out;
  const std::optional<std::string> home = env_utf8("HOME");
  for (const fs::path& dir : brief_dirs(roots)) {
    std::vector<fs::path> files = brief_md_filter(dir);
    std::sort(files.begin(), files.end(), path_components_less);
    for (const fs::path& f : files) {
      const std::optional<std::string> text = lib::read_whole_file(f);
      if (!text || !lib::is_valid_utf8(*text)) continue;
      ProjectBrief b = parse_brief_front_matter(f, *text, home);
      if (b.body.empty()) continue;
      out.push_back(std::move(b));
    }
  }
  return out;
}

// The score is the byte length of the longest matching basedir text, not its component count. An
// always brief with no match scores 0, and a brief with neither does not apply. Example: basedirs
// "/src" and "/src/app" for cwd "/src/app/x" score 8.
std::optional<std::size_t> longest_prefix_match(const ProjectBrief& brief, const fs::path& cwd) {
  const std::vector<std::string_view> cwd_parts = components(cwd.native());
  std::optional<std::size_t> best;
  for (const std::string& base : brief.base_dirs) {
    if (!starts_with_components(cwd_parts, components(base))) continue;
    if (!best || base.size() > *best) best = base.size();
  }
  if (best) return best;
  if (brief.always) return 0;
  return std::nullopt;
}

std::vector<std::reference_wrapper<const ProjectBrief>> select_briefs_for_cwd(const std::vector<ProjectBrief>& briefs,
                                                                              const fs::path& cwd) {
  std::vector<std::pair<std::size_t, std::reference_wrapper<const ProjectBrief>>> applying;
  for (const ProjectBrief& b : briefs) {
    if (auto s = longest_prefix_match(b, cwd)) applying.emplace_back(*s, std::cref(b));
  }
  // Ascending score puts general briefs first and the most specific last; equal scores are ordered
  // by path.
  std::stable_sort(applying.begin(), applying.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return path_components_less(a.second.get().path, b.second.get().path);
  });
  std::vector<std::reference_wrapper<const ProjectBrief>> out;
  out.reserve(applying.size());
  for (auto& [spec, ref] : applying) out.push_back(ref);
  return out;
}

// The last and most specific brief is always kept, even if it alone exceeds the budget. Earlier
// briefs are added while the cost, body size plus 2 each, stays within budget, and the first one
// that does not fit stops the walk. Example: bodies 50, 30 and 20 with budget 60 cost 22, then 54,
// then 106 > 60, so the last two are kept and one is omitted.
std::string brief_budget_join(const std::vector<std::reference_wrapper<const ProjectBrief>>& selected,
                              std::size_t budget) {
  if (selected.empty()) return {};
  std::size_t first_kept = selected.size() - 1;
  std::size_t cost = selected.back().get().body.size() + 2;
  while (first_kept > 0) {
    const std::size_t next = cost + selected[first_kept - 1].get().body.size() + 2;
    if (next > budget) break;
    cost = next;
    --first_kept;
  }
  std::string out;
  for (std::size_t i = first_kept; i < selected.size(); ++i) {
    if (i > first_kept) out += kBodyJoin;
    out += selected[i].get().body;
  }
  // The note reports how many leading briefs were dropped and the budget; its own length is not
  // counted against the budget.
  if (first_kept > 0) {
    out += kBodyJoin;
    out += fmt::format(fmt::runtime(kOmittedBriefsLine), first_kept, budget);
  }
  return out;
}

std::string assemble_session_brief(const fs::path& cwd, const BriefRoots& roots) {
  const std::vector<ProjectBrief> briefs = load_project_briefs(roots);
  return brief_budget_join(select_briefs_for_cwd(briefs, cwd), kProjectBriefBudget);
}

// Returns the text unchanged when either marker is missing. Only the first start marker and the
// first end marker after it count, and the block between them is trimmed.
std::string splice_brief_markers(std::string_view text) {
  const std::size_t start = text.find(kBriefStartMarker);
  if (start == std::string_view::npos) return std::string(text);
  const std::size_t inner = start + kBriefStartMarker.size();
  const std::size_t end = text.find(kBriefEndMarker, inner);
  if (end == std::string_view::npos) return std::string(text);
  return std::string(lib::trim_ws(text.substr(inner, end - inner)));
}

// The user's file is tried before the machine's. A file that is unreadable, not UTF-8, or empty
// after splicing and trimming falls through to the next, ending at the built-in brief.
std::string load_agent_brief_md(const BriefRoots& roots) {
  const fs::path candidates[] = {roots.config_root / kAgentBriefFileName, roots.machine_root / kAgentBriefFileName};
  for (const fs::path& p : candidates) {
    const std::optional<std::string> text = lib::read_whole_file(p);
    if (!text || !lib::is_valid_utf8(*text)) continue;
    const std::string spliced = splice_brief_markers(*text);
    const std::string_view trimmed = lib::trim_ws(spliced);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(builtin_agent_brief());
}

// An empty project text adds no separator, so the result is then exactly the agent brief.
std::string session_brief_text(std::string_view agent_brief, std::string_view project_text) {
  std::string out(agent_brief);
  if (!project_text.empty()) {
    out += kBodyJoin;
    out += project_text;
  }
  return out;
}

// Only the two strings pass through append_json_string; the keys and braces around them are fixed
// literals.
std::string session_start_payload(std::string_view session_brief) {
  std::string out = R"({"hookSpecificOutput":{"additionalContext":)";
  model::append_json_string(out, session_brief);
  out += R"(,"hookEventName":)";
  model::append_json_string(out, kSessionStartEvent);
  out += "}}";
  return out;
}

}  // namespace quorvane::agents
