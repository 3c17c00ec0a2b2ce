// Where a running coding agent writes its session transcript: the newest
// "<session>.jsonl" file in the agent's per-project folder
// $HOME/.claude/projects/<folder>, the folder named after the agent's
// working directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent_probe/proc_fs.h"

namespace quorvane::agent_probe {

inline constexpr std::string_view kTranscriptExtension = "jsonl";
inline constexpr std::string_view kAgentProjectsDir = ".claude/projects";

struct TranscriptLocation {
  std::string session_id;      // the file's stem
  std::filesystem::path path;  // the transcript file
  std::filesystem::path cwd;   // the agent's working directory
  std::uint32_t agent_pid = 0;
};

// The project folder's name for a working directory: every character that is
// not an ASCII letter or digit becomes one "-" (bytes that are not valid
// UTF-8 count as U+FFFD).
std::string project_folder_name(const std::filesystem::path& cwd);

// The agent's newest transcript, looked up below $HOME; nothing when HOME is
// unset, the agent's working directory cannot be read, its project folder is
// missing or holds no transcript, or an entry's time cannot be read.
std::optional<TranscriptLocation> find_agent_transcript(std::uint32_t agent_pid, const ProcFs& proc = live_proc());
// The same with the home directory given.
std::optional<TranscriptLocation> find_agent_transcript(std::uint32_t agent_pid, const std::filesystem::path& home,
                                                        const ProcFs& proc);

}  // namespace quorvane::agent_probe
