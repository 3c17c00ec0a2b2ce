// Briefs: what every coding-agent session started in a tab is told once, at
// session start. The agent brief (a built-in text that a machine-wide or a
// user file may replace) followed by the project briefs whose base directory
// contains the session's working directory (plus those marked `always`),
// least specific first, within a byte budget.
//
// Plain functions for short-lived client processes: every call reads the
// files afresh and nothing reports an error; missing or unreadable files and
// directories only shorten the result.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::agents {

inline constexpr std::string_view kMachineBriefRoot = "/etc/quorvane";
inline constexpr std::string_view kBriefsDirName = "briefs";
inline constexpr std::string_view kAgentBriefFileName = "agent-brief.md";
inline constexpr std::string_view kBriefStartMarker = "<!-- BRIEF-START -->";
inline constexpr std::string_view kBriefEndMarker = "<!-- BRIEF-END -->";
inline constexpr std::string_view kBasedirKey = "basedir";
inline constexpr std::string_view kAlwaysKey = "always";
inline constexpr std::size_t kProjectBriefBudget = 6000;
inline constexpr std::string_view kOmittedBriefsLine =
    "({} more project brief(s) omitted \xE2\x80\x94 over the {}-character budget)";
inline constexpr std::string_view kSessionStartEvent = "SessionStart";

// Where briefs are looked for: the machine-wide root (/etc/quorvane) and the
// user's configuration root (the folder holding quorvane/ and agent-brief.md).
struct BriefRoots {
  std::filesystem::path machine_root;
  std::filesystem::path config_root;
};
// The live roots: /etc/quorvane and lib::config_dir().
BriefRoots default_brief_roots();

struct ProjectBrief {
  std::filesystem::path path;
  std::vector<std::string> base_dirs;  // normalised, in file order
  std::string body;                    // trimmed; never empty in a loaded brief
  bool always = false;
  bool operator==(const ProjectBrief&) const = default;
};

// The built-in agent brief: the marked block of the built-in document, trimmed.
std::string_view builtin_agent_brief();
// The whole built-in document, maintainers' notes included.
std::string_view builtin_agent_brief_document();

// <machine>/briefs, then <config>/quorvane/briefs.
std::vector<std::filesystem::path> brief_dirs(const BriefRoots& roots = default_brief_roots());

// The full paths of the readable entries whose name has the extension "md"
// in any letter case (".md" alone has no extension); the type is not checked.
std::vector<std::filesystem::path> brief_md_filter(const std::filesystem::path& dir);

using FrontMatter = std::map<std::string, std::vector<std::string>>;
struct FrontMatterText {
  FrontMatter keys;
  std::string body;
};
// Splits a brief's text (valid UTF-8) into its front matter keys and its body.
FrontMatterText parse_front_matter_lines(std::string_view text);

// A brief from its file's path and text. `home` is $HOME (for base
// directories written "~/..."); nothing keeps those as written.
ProjectBrief parse_brief_front_matter(const std::filesystem::path& path, std::string_view text,
                                      const std::optional<std::string>& home);
// The same with $HOME read from the environment (when set and valid UTF-8).
ProjectBrief parse_brief_front_matter(const std::filesystem::path& path, std::string_view text);

// Every brief with a body, machine-wide first, each directory in path order.
std::vector<ProjectBrief> load_project_briefs(const BriefRoots& roots = default_brief_roots());

// The brief's specificity for `cwd` (the byte length of its longest base
// directory that contains it; 0 for an `always` brief that no base directory
// matches), or nothing when it does not apply.
std::optional<std::size_t> longest_prefix_match(const ProjectBrief& brief, const std::filesystem::path& cwd);

// The briefs that apply to `cwd`, least specific first, ties by path.
std::vector<std::reference_wrapper<const ProjectBrief>> select_briefs_for_cwd(const std::vector<ProjectBrief>& briefs,
                                                                              const std::filesystem::path& cwd);

// The project text of a selection within `budget` bytes: the most specific
// brief always, then less specific ones while the running cost allows, and an
// omission line when some were left out.
std::string brief_budget_join(const std::vector<std::reference_wrapper<const ProjectBrief>>& selected,
                              std::size_t budget);

// Load, select, join with the 6000-byte budget; empty when nothing applies.
std::string assemble_session_brief(const std::filesystem::path& cwd, const BriefRoots& roots = default_brief_roots());

// The text between the first start marker and the first end marker after
// it, trimmed; the text unchanged when either is missing.
std::string splice_brief_markers(std::string_view text);

// <config>/agent-brief.md, else <machine>/agent-brief.md, else the built-in
// text; a file that is missing, unreadable, not UTF-8 or blank once spliced
// falls through.
std::string load_agent_brief_md(const BriefRoots& roots = default_brief_roots());

// The agent brief, then two line feeds and the project text when that is not empty.
std::string session_brief_text(std::string_view agent_brief, std::string_view project_text);

// The SessionStart hook answer: one compact JSON line (no line feed).
std::string session_start_payload(std::string_view session_brief);

// Paths compared component by component, each component as bytes.
bool path_components_less(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace quorvane::agents
