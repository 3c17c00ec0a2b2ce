// The outputs of `brief`, built over explicit brief roots so that tests never
// read the machine's /etc.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "agents/briefs.h"
#include "cli/agent_state_args.h"

namespace quorvane::cli {

inline constexpr std::string_view kBriefDirsHeading = "brief directories:";
inline constexpr std::string_view kBriefDirAbsent = " (absent)";
inline constexpr std::string_view kBriefsLoadedLine = "{} brief file(s) loaded";
inline constexpr std::string_view kBriefsMatchingLine = "matching {} (least specific first):";
inline constexpr std::string_view kBriefMatchEntry = "  {} \xE2\x80\x94 baseDir {}";
inline constexpr std::string_view kNoBriefMatchesLine = "no project brief matches {}";

// The --list text: directories, the loaded count, the matching briefs.
std::string brief_listing(const std::filesystem::path& cwd, const agents::BriefRoots& roots);
// What the command prints for its arguments (--list wins over --json).
std::string brief_output(const BriefCli& a, const std::filesystem::path& cwd, const agents::BriefRoots& roots);

}  // namespace quorvane::cli
