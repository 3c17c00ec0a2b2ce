// `brief`: what an agent session starting in a directory is told, or which
// project brief files match it and where they were read from. Reads the
// brief files itself; talks to no daemon.
#include <filesystem>
#include <system_error>
#include <variant>
#include <vector>

#include "agents/briefs.h"
#include "cli/agent_state_args.h"
#include "cli/client_handlers.h"
#include "cli/cmd_brief.h"
#include "lib/debug_quote.h"
#include "lib/utf8.h"

namespace quorvane::cli {
namespace fs = std::filesystem;

namespace {

// Decodes the path's native bytes lossily, so a name that is not valid UTF-8 can still be printed.
std::string path_text(const fs::path& p) { return lib::utf8_lossy(p.native()); }

// Any status error counts as "not a directory". fs::status follows symlinks, so a link to a
// directory counts as one.
bool is_directory_now(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  return !ec && fs::is_directory(st);
}

}  // namespace

// Loads the briefs once, then lists every brief directory, marking any that is not a directory
// now. Next comes the loaded count, then either the matches for cwd, in the order
// select_briefs_for_cwd returns them, or a no-match line.
std::string brief_listing(const fs::path& cwd, const agents::BriefRoots& roots) {
  const std::vector<agents::ProjectBrief> briefs = agents::load_project_briefs(roots);
  const auto selected = agents::select_briefs_for_cwd(briefs, cwd);
  std::string out = std::string(kBriefDirsHeading) + "\n";
  for (const fs::path& dir : agents::brief_dirs(roots)) {
    out += "  " + path_text(dir);
    if (!is_directory_now(dir)) out += kBriefDirAbsent;
    out += "\n";
  }
  out += fmt::format(fmt::runtime(kBriefsLoadedLine), briefs.size()) + "\n";
  if (selected.empty()) {
    out += fmt::format(fmt::runtime(kNoBriefMatchesLine), path_text(cwd)) + "\n";
    return out;
  }
  out += fmt::format(fmt::runtime(kBriefsMatchingLine), path_text(cwd)) + "\n";
  for (const agents::ProjectBrief& b : selected) {
    out += fmt::format(fmt::runtime(kBriefMatchEntry), path_text(b.path), lib::debug_quote_list(b.base_dirs)) + "\n";
  }
  return out;
}

// Without --list, the project briefs matching cwd are joined within kProjectBriefBudget and
// combined with the agent brief. --json wraps that text with session_start_payload. Both forms end
// in one newline.
std::string brief_output(const BriefCli& a, const fs::path& cwd, const agents::BriefRoots& roots) {
  if (a.list) return brief_listing(cwd, roots);
  const std::vector<agents::ProjectBrief> briefs = agents::load_project_briefs(roots);
  const std::string project =
      agents::brief_budget_join(agents::select_briefs_for_cwd(briefs, cwd), agents::kProjectBriefBudget);
  const std::string text = agents::session_brief_text(agents::load_agent_brief_md(roots), project);
  return (a.json ? agents::session_start_payload(text) : text) + "\n";
}

// For help or bad words, parse_words yields an exit code instead of options, and that code is
// returned as is. Without --cwd the process's current directory is used; if that lookup fails, the
// empty path is matched.
int brief::run(Args args) {
  auto parsed = BriefCli::parse_words(std::vector<std::string>(args.begin(), args.end()));
  if (const int* code = std::get_if<int>(&parsed)) return *code;
  const BriefCli& a = std::get<BriefCli>(parsed);
  fs::path cwd;
  if (a.cwd) {
    cwd = *a.cwd;
  } else {
    std::error_code ec;
    cwd = fs::current_path(ec);
    if (ec) cwd.clear();
  }
  write_out(brief_output(a, cwd, agents::default_brief_roots()));
  return 0;
}

}  // namespace quorvane::cli
