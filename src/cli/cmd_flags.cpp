// `flags`: list the agent instrumentation flags with where each value comes
// from, or persist one flag as on, off or back to its default.
#include <fmt/format.h>

#include <string>

#include "agents/flags.h"
#include "cli/client_handlers.h"
#include "cli/cmd_flags.h"
#include "lib/paths.h"

namespace quorvane::cli {
namespace {

// Any one of these words shows the listing, but only when it is the sole argument.
constexpr std::string_view kShowWords[] = {"show", "list", "status"};
// Any of these as the value clears the persisted entry instead of setting on or off.
constexpr std::string_view kDefaultWords[] = {"default", "clear", "unset"};

bool one_of(std::string_view w, std::span<const std::string_view> words) {
  for (std::string_view x : words) {
    if (w == x) return true;
  }
  return false;
}

// Comma-separated flag names in table order, for the unknown-flag error.
std::string known_names() {
  std::string out;
  for (const agents::AgentFlag& f : agents::kAgentFlags) {
    if (!out.empty()) out += ", ";
    out += f.name;
  }
  return out;
}

}  // namespace

// Per flag, an environment value wins only when parse_flag_value accepts it. An unparsable value
// falls through to the persisted entry, which is keyed by the variable name and not the flag name,
// and then to default_on.
std::string flags_listing(const std::filesystem::path& state_root, const agents::EnvLookup& env) {
  std::string out = std::string(kFlagsHeading) + "\n";
  const agents::FlagMap persisted = agents::read_flags_file(state_root);
  for (const agents::AgentFlag& f : agents::kAgentFlags) {
    bool on = f.default_on;
    std::string_view source = kSourceDefault;
    const std::optional<std::string> v = env(f.env);
    const std::optional<bool> word = v ? agents::parse_flag_value(*v) : std::nullopt;
    if (word) {
      on = *word;
      source = kSourceEnv;
    } else if (auto it = persisted.find(std::string(f.env)); it != persisted.end()) {
      on = it->second;
      source = kSourcePersisted;
    }
    // The source column is padded to 9, the length of "persisted", so the rows stay aligned.
    out += fmt::format("  {:<13} {:<3} ({:<9}) {}  \xE2\x80\x94 {}\n", f.name, on ? "on" : "off", source, f.env,
                       f.description);
  }
  out += "\n";
  out += fmt::format(fmt::runtime(kFlagsPersistedLine), agents::flags_file_path(state_root).string()) + "\n";
  out += std::string(kFlagsSetWith) + "\n";
  return out;
}

int run_flags(Args args, const std::filesystem::path& state_root, const agents::EnvLookup& env) {
  // Exit codes are 0 after listing or writing, 2 for a usage, unknown-flag or bad-word error, and
  // 1 when the file write fails.
  if (args.empty() || (args.size() == 1 && one_of(args[0], kShowWords))) {
    write_out(flags_listing(state_root, env));
    return 0;
  }
  // A single word that is not a show word is taken as a flag name missing its value.
  if (args.size() == 1) {
    write_err(fmt::format(fmt::runtime(kFlagsUsage), args[0]) + "\n");
    return 2;
  }
  const std::string& name = args[0];
  const std::string& value = args[1];
  const agents::AgentFlag* flag = nullptr;
  // The loop has no break, so with two entries of one name the later one is used.
  for (const agents::AgentFlag& f : agents::kAgentFlags) {
    if (f.name == name) flag = &f;
  }
  if (flag == nullptr) {
    write_err(fmt::format(fmt::runtime(kFlagsUnknown), name, known_names()) + "\n");
    return 2;
  }
  std::optional<bool> new_value;
  // Arguments past the second are ignored. A default word leaves new_value empty, which is passed
  // on and reported as cleared.
  if (!one_of(value, kDefaultWords)) {
    new_value = agents::parse_flag_value(value);
    if (!new_value) {
      write_err(fmt::format(fmt::runtime(kFlagsNotAWord), value) + "\n");
      return 2;
    }
  }
  // The entry is written under flag->env, the same key the listing looks up.
  if (auto st = agents::write_flags_file(state_root, flag->env, new_value); !st) {
    write_err_line(kFlagsErrPrefix, st.error().message);
    return 1;
  }
  if (new_value) {
    write_out(fmt::format(fmt::runtime(kFlagSet), name, *new_value ? "on" : "off") + "\n");
  } else {
    write_out(fmt::format(fmt::runtime(kFlagCleared), name) + "\n");
  }
  return 0;
}

int cmd_flags(Args args) { return run_flags(args, lib::state_dir(), agents::process_env); }

}  // namespace quorvane::cli
