/*
 * Evaluates the agent on/off flags and finds the tracer program. parse_flag_value turns text into
 * a flag word. read_flags_file and write_flags_file keep the persisted map in flags.json, and
 * FlagsCache holds that map for one refresh window behind its mutex. agent_flag_enabled puts a
 * flag word from the environment over the cached persisted value and the default, and
 * agent_trace_wrap builds on it to pick the tracer and locate it.
 */
#include "agents/flags.h"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

#include "lib/durable_write.h"
#include "lib/file_io.h"
#include "lib/paths.h"
#include "lib/state_file.h"
#include "lib/text.h"
#include "lib/utf8.h"
#include "model/json_record.h"
#include "model/json_writer.h"

namespace quorvane::agents {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kOnWords[] = {"1", "on", "yes", "true"};
constexpr std::string_view kOffWords[] = {"0", "no", "off", "false"};

// The error_code overload turns a missing or unreadable path into false instead of an exception.
bool names_regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

std::optional<bool> parse_flag_value(std::string_view text) {
  // Text that is not valid UTF-8 is no flag word, not an error.
  if (!lib::is_valid_utf8(text)) return std::nullopt;
  std::string word(lib::trim_ws(text));
  // Only ASCII letters are lowered, so "YES" becomes "yes", while any byte above 0x7F stays as it
  // is and can never match a word.
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view w : kOnWords) {
    if (word == w) return true;
  }
  for (std::string_view w : kOffWords) {
    if (word == w) return false;
  }
  return std::nullopt;
}

fs::path flags_file_path(const fs::path& state_root) { return state_root / lib::kProductDirName / kFlagsFileName; }

FlagMap read_flags_file(const fs::path& state_root) {
  const lib::Result<std::string> text = lib::read_regular_file(flags_file_path(state_root), lib::kSmallFileMax);
  if (!text.ok()) return {};
  lib::Result<model::JsonValue> v = model::parse_json_value(*text);
  if (!v || !v->is_object()) return {};
  FlagMap out;
  for (auto it = v->begin(); it != v->end(); ++it) {
    // One value that is not a boolean discards the whole file: {"a":true,"b":1} reads as the empty
    // map.
    if (!it->is_boolean()) return {};
    out[it.key()] = it->get<bool>();
  }
  return out;
}

lib::Status write_flags_file(const fs::path& state_root, std::string_view key, std::optional<bool> value) {
  // Read, change one key, write everything back. Keys not named keep the value read, but a file
  // that read as empty (invalid, say) is replaced by one holding only this key.
  FlagMap map = read_flags_file(state_root);
  if (value) {
    map[std::string(key)] = *value;
  } else {
    map.erase(std::string(key));
  }
  const fs::path dir = state_root / lib::kProductDirName;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return lib::make_error(fmt::format("create {}: {}", dir.string(), ec.message()));
  const fs::path file = flags_file_path(state_root);
  // With no key left the file is removed; a file that was already missing makes remove return
  // false with no error, which counts as success.
  if (map.empty()) {
    if (!fs::remove(file, ec) && ec) return lib::make_error(fmt::format("remove {}: {}", file.string(), ec.message()));
    return lib::Status::Ok();
  }
  model::JsonValue obj = model::JsonValue::object();
  // FlagMap is an ordered std::map, so keys are written in byte order.
  for (const auto& [k, b] : map) obj[k] = b;
  if (auto st = lib::write_file_durable(file, model::write_json_value(obj, model::JsonStyle::kPretty)); !st) {
    return lib::make_error(fmt::format("write {}: {}", file.string(), st.error().message));
  }
  return lib::Status::Ok();
}

std::optional<bool> FlagsCache::persisted(std::string_view key) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = clock_();
  // clock_ and reader_ both run under mu_, so concurrent callers share one refill per window.
  // Example: filled at 100 s, a call at 129 s uses the map, a call at 130 s rereads it, and a call
  // at 90 s (the clock went back) keeps it.
  if (!filled_at_ || (now >= *filled_at_ && now - *filled_at_ >= kFlagsCacheSecs)) {
    map_ = reader_();
    filled_at_ = now;
  }
  const auto it = map_.find(std::string(key));
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

FlagsCache& flags_cache() {
  // Never destroyed: client and daemon threads may ask until the process ends.
  static FlagsCache* cache =
      new FlagsCache([] { return std::chrono::steady_clock::now(); }, [] { return read_flags_file(lib::state_dir()); });
  return *cache;
}

std::optional<std::string> process_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  // An unset variable gives nothing; a set but empty one gives an empty string, which
  // parse_flag_value treats as no flag word.
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool agent_flag_enabled(std::string_view env_name, bool default_on, FlagsCache& cache, const EnvLookup& env) {
  // The cache is asked first even when the environment decides, so the file is reread on the same
  // schedule either way. Example: env "yes" gives true; env "maybe" or unset gives the persisted
  // value, else default_on.
  const std::optional<bool> persisted = cache.persisted(env_name);
  if (const std::optional<std::string> v = env(env_name)) {
    if (const std::optional<bool> word = parse_flag_value(*v)) return *word;
  }
  return persisted.value_or(default_on);
}

// Both parts pass through sanitize_file_key before they fill the two {} of the template.
fs::path agent_frames_path(const fs::path& state_root, std::string_view kind, std::string_view session_id) {
  return state_root / lib::kProductDirName /
         fmt::format(fmt::runtime(kAgentFramesTemplate), lib::sanitize_file_key(kind), lib::sanitize_file_key(session_id));
}

fs::path agent_trace_path(const fs::path& state_root, std::string_view kind, std::string_view session_id) {
  return state_root / lib::kProductDirName /
         fmt::format(fmt::runtime(kAgentTraceTemplate), lib::sanitize_file_key(kind), lib::sanitize_file_key(session_id));
}

std::optional<std::string> agent_trace_wrap(FlagsCache& cache, const EnvLookup& env) {
  std::string program;
  const std::optional<std::string> raw = env(kAgentTraceEnv);
  // An unset or non-UTF-8 value counts as empty, which names no program.
  const std::string_view trimmed = raw && lib::is_valid_utf8(*raw) ? lib::trim_ws(*raw) : std::string_view();
  // A value that is no flag word names the program: "ltrace" is used as it is, "1" goes through
  // the flag check to "strace", and "0" turns tracing off even when flags.json has it on.
  if (!trimmed.empty() && !parse_flag_value(trimmed)) {
    program = std::string(trimmed);
  } else if (agent_flag_enabled(kAgentTraceEnv, false, cache, env)) {
    program = std::string(kDefaultTracer);
  } else {
    return std::nullopt;
  }
  // A name with a slash is checked as written, against the working directory when it is relative,
  // with no PATH search.
  if (program.find('/') != std::string::npos) {
    if (names_regular_file(program)) return program;
    return std::nullopt;
  }
  // A bare name is looked up on PATH; empty and relative entries are skipped
  // so that the working directory never supplies the program.
  const std::optional<std::string> path = env("PATH");
  if (!path) return std::nullopt;
  std::size_t pos = 0;
  // pos <= size lets the entry after the last colon be seen: "/usr/bin::/bin" yields "/usr/bin",
  // "" and "/bin", and the first regular file in that order wins.
  while (pos <= path->size()) {
    std::size_t end = path->find(':', pos);
    if (end == std::string::npos) end = path->size();
    const std::string_view entry = std::string_view(*path).substr(pos, end - pos);
    if (!entry.empty() && entry.front() == '/') {
      const fs::path candidate = fs::path(std::string(entry)) / program;
      if (names_regular_file(candidate)) return candidate.string();
    }
    pos = end + 1;
  }
  return std::nullopt;
}

}  // namespace quorvane::agents
