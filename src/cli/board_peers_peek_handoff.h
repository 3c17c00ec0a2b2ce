// `peek` (the last lines of another tab's output), `peers` (the agent tabs of
// this host) and `handoff` (a file copied into another tab's inbox/), for
// agents working side by side in the tabs of one daemon. Each reads the tab
// list anew and picks a tab with one resolver: name, then index, then id.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/client_api.h"
#include "cli/client_io.h"
#include "lib/result.h"
#include "model/json_value.h"

namespace quorvane::cli {

inline constexpr std::string_view kPeekUsage = "peek: usage: quorvane peek <tab> [--lines N] [--raw]\n";
inline constexpr std::string_view kPeekLinesNeedsValue = "peek: --lines needs a value\n";
inline constexpr std::string_view kPeekLinesNotNumber = "peek: --lines must be a whole number\n";
inline constexpr std::string_view kPeekRead = "peek: read {}: {}\n";
inline constexpr std::uint64_t kPeekDefaultLines = 40;
inline constexpr std::size_t kPeekMaxBytes = 10 * 1024 * 1024;
inline constexpr std::string_view kNoClaudeTabs = "(no Claude tabs)\n";
inline constexpr std::string_view kNoTabs = "(no tabs)\n";
inline constexpr std::string_view kClaudeKind = "claude";
inline constexpr std::string_view kHandoffUsage = "handoff: usage: quorvane handoff <file> <tab>\n";
inline constexpr std::string_view kNotReadableFile = "handoff: {} is not a readable file\n";
inline constexpr std::string_view kNoCwd = "handoff: tab {} has no cwd\n";
inline constexpr std::string_view kNoFileName = "{} has no file name";
inline constexpr std::string_view kMkdirFailed = "handoff: mkdir {}: {}\n";
inline constexpr std::string_view kCopyFailed = "handoff: copy \u2192 {}: {}\n";
inline constexpr std::string_view kHanded = "handed {} \u2192 {} ({})\n";
inline constexpr std::string_view kInboxDir = "inbox";
inline constexpr std::string_view kNoTabMatches = "no tab matches {}";
inline constexpr std::string_view kTabsNamed = "{} tabs named {} (indexes {}); address by index";
inline constexpr std::string_view kParseTab = "parse tab: {}";

// One entry of GET /tabs as these commands read it; absent keys take the
// defaults below.
struct TabView {
  std::uint64_t index = 0;
  std::string id;
  std::string name;
  std::string cwd;  // null reads as ""
  std::optional<std::string> agent_state;
  std::optional<std::string> agent_kind;
  std::optional<std::string> agent_session_id;
  std::optional<std::string> context;
  bool locked = false;

  bool operator==(const TabView&) const = default;
};

// Error: which key holds a value of the wrong type.
lib::Result<TabView> tab_view_from_value(const model::JsonValue& value);

// GET /tabs read as TabView entries; the first unreadable entry fails the
// whole list with "parse tab: {}".
lib::Result<std::vector<TabView>> fetch_local_tabs(const LocalApi& api);

// Unique name, else the first of that index (a whole number), else the
// first of that id.
lib::Result<TabView> resolve_peer_tab(const std::vector<TabView>& tabs, std::string_view key);

// The last `lines` lines of the text (trailing line feeds dropped, CR LF
// line ends cut to the line), joined with line feeds.
std::string peek_render(std::string_view text, std::uint64_t lines);

// Every entry with `all`, else the tabs whose agent kind is "claude".
std::vector<TabView> peers_filter(const std::vector<TabView>& tabs, bool all);

// "[{index}] {name}[ 🔒] · {state or idle} · {cwd}[ — {context}]", the
// tab's texts with their control characters escaped.
std::string format_peer_line(const TabView& tab);

// <cwd>/inbox/<file name of source>; "{source} has no file name".
lib::Result<std::filesystem::path> handoff_target_name(const std::string& cwd, const std::string& source);

// The tab's output as it is with `raw`; else with every control sequence
// and control character a terminal would act on stripped, 8-bit (C1) forms
// included (term_export::strip_controls), because another tab's output may
// carry whatever a remote program printed.
int cmd_peek(const std::string& tab, std::uint64_t lines, bool raw);
int cmd_handoff(const std::string& source, const std::string& tab);

}  // namespace quorvane::cli
