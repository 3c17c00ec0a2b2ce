// Agent instrumentation flags: four on/off switches for diagnosing coding
// agents in tabs. A flag's effective value is its environment variable when
// that holds a flag word, else the value persisted in <state>/quorvane/
// flags.json (keyed by the variable's name), else its default. Changes apply
// on the next agent launch.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace quorvane::agents {

struct AgentFlag {
  std::string_view name;
  std::string_view env;
  bool default_on;
  std::string_view description;
};

inline constexpr std::string_view kFrameTimingEnv = "QUORVANE_FRAME_TIMING";
inline constexpr std::string_view kAgentTraceEnv = "QUORVANE_AGENT_TRACE";

inline constexpr std::array<AgentFlag, 4> kAgentFlags = {{
    {"frame-timing", kFrameTimingEnv, false, "per-render-frame JSONL (idle-repaint debug); heavy"},
    {"trace", kAgentTraceEnv, false, "strace -f -c syscall histogram per agent session"},
    {"probe", "QUORVANE_AGENT_PROBE", false, "per-tick CPU/RSS/ctxsw sampler"},
    {"reap", "QUORVANE_AGENT_REAP", false, "kill leaked agent ghosts on desktop startup"},
}};

inline constexpr std::string_view kFlagsFileName = "flags.json";
inline constexpr std::string_view kAgentFramesTemplate = "agent_frames_{}_{}.jsonl";
inline constexpr std::string_view kAgentTraceTemplate = "agent_trace_{}_{}.txt";
inline constexpr std::string_view kDefaultTracer = "strace";
// How long a read of flags.json serves agent_flag_enabled.
inline constexpr std::chrono::seconds kFlagsCacheSecs{30};

using FlagMap = std::map<std::string, bool>;

// "1", "on", "yes", "true" are on; "0", "no", "off", "false" off (trimmed,
// ASCII case ignored); anything else is no flag word.
std::optional<bool> parse_flag_value(std::string_view text);

// <state root>/quorvane/flags.json
std::filesystem::path flags_file_path(const std::filesystem::path& state_root);
// The persisted flags; empty when the file is missing, unreadable, not JSON,
// not an object or holds a value that is not a boolean.
FlagMap read_flags_file(const std::filesystem::path& state_root);
// Sets (true/false) or removes (nothing) one key and writes the file back
// (pretty, keys in byte order, replaced at once); deletes the file when no
// key is left.
lib::Status write_flags_file(const std::filesystem::path& state_root, std::string_view key,
                             std::optional<bool> value);

// The persisted flags read at most once per 30 s of a monotonic clock (a
// clock that went back keeps the cached map). Clock and reader are seams.
class FlagsCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Reader = std::function<FlagMap()>;
  FlagsCache(Clock clock, Reader reader) : clock_(std::move(clock)), reader_(std::move(reader)) {}
  std::optional<bool> persisted(std::string_view key);

 private:
  Clock clock_;
  Reader reader_;
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> filled_at_;
  FlagMap map_;
};

// The process-wide cache over lib::state_dir().
FlagsCache& flags_cache();

// The effective value: the environment when it holds a flag word, else the
// persisted value, else the default. `env` looks variables up (a seam).
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> process_env(std::string_view name);
bool agent_flag_enabled(std::string_view env_name, bool default_on, FlagsCache& cache = flags_cache(),
                        const EnvLookup& env = process_env);

std::filesystem::path agent_frames_path(const std::filesystem::path& state_root, std::string_view kind,
                                        std::string_view session_id);
std::filesystem::path agent_trace_path(const std::filesystem::path& state_root, std::string_view kind,
                                       std::string_view session_id);

// The tracer program when tracing is on: QUORVANE_AGENT_TRACE naming a
// program (a value that is no flag word) wins; else "strace" when the flag
// is on. A name with "/" must be a regular file; a bare name is looked up on
// PATH, skipping empty and relative entries. Nothing when off or not found.
std::optional<std::string> agent_trace_wrap(FlagsCache& cache = flags_cache(), const EnvLookup& env = process_env);

}  // namespace quorvane::agents
