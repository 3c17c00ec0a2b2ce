// The bg-color command: a tab's background colour through the daemon, or
// the global default `tab_bg_color` edited in preferences.json.
#pragma once

#include <filesystem>
#include <string_view>

#include "cli/client_io.h"

namespace quorvane::cli {

// Also the prefix of error lines written through write_err_line.
inline constexpr std::string_view kBgColorName = "bg-color";
inline constexpr std::string_view kBgColorUsage = "usage: quorvane-headless bg-color <tab-idx-or-uuid> <hex|clear>\n";
inline constexpr std::string_view kBgColorHelp =
    "usage:\n  quorvane-headless bg-color <tab-idx-or-uuid> <hex|clear>\n  quorvane-headless bg-color --global "
    "<hex|clear>\n";
// Format strings filled at run time through fmt::runtime: kBgColorInvalid takes the colour,
// kBgColorSet takes the colour then the tab id, and kBgColorCleared takes the tab id.
inline constexpr std::string_view kBgColorInvalid = "bg-color: {} is not #RRGGBB (or `clear`)\n";
inline constexpr std::string_view kBgColorCleared = "cleared bg-color override on tab {}\n";
inline constexpr std::string_view kBgColorSet = "set bg-color={} on tab {}\n";
inline constexpr std::string_view kBgColorMissing = "bg-color: missing color (hex #RRGGBB or `clear`)\n";
// kBgColorRead and kBgColorWrite take the file path then the error text; kBgColorNotJson and
// kBgColorUpdated take only the path.
inline constexpr std::string_view kBgColorRead = "bg-color: read {}: {}\n";
inline constexpr std::string_view kBgColorNotJson = "bg-color: {} is not valid JSON \u2014 fix or remove it\n";
inline constexpr std::string_view kBgColorRootNotObject = "bg-color: preferences.json root is not an object\n";
inline constexpr std::string_view kBgColorWrite = "bg-color: write {}: {}\n";
inline constexpr std::string_view kBgColorUpdated = "updated {} (restart daemon for new tabs to use it)\n";
// Matched ignoring ASCII case.
inline constexpr std::string_view kClearWord = "clear";
// The key that the global form sets or erases at the root of the preferences object.
inline constexpr std::string_view kTabBgColorKey = "tab_bg_color";

// The global form over an explicit preferences file.
int bg_color_global(const std::filesystem::path& file, std::string_view color);

}  // namespace quorvane::cli
