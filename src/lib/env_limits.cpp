/*
 * Measures what user variables cost a program's start and decides whether a change to a map may be
 * stored. apply_env_change builds the map as it would be after the change. env_change_refusal then
 * checks each set string against the per-string bound and the whole map against the per-map bound.
 * Both bounds rest on env_string_bytes, and env_var_cost adds the pointer to it for the sum.
 */
#include "lib/env_limits.h"

#include <fmt/format.h>

#include "lib/text.h"

namespace quorvane::lib {
namespace {

// How much of an over-long name the refusal repeats.
constexpr std::size_t kNameShown = 64;

std::size_t env_string_bytes(std::string_view name, std::string_view value) {
  // The "=" and the NUL each add one byte: name "A" with value "xy" takes 1 + 1 + 2 + 1 = 5.
  return name.size() + 1 + value.size() + 1;
}

}  // namespace

std::size_t env_var_cost(std::string_view name, std::string_view value) {
  return env_string_bytes(name, value) + sizeof(char*);
}

std::size_t env_vars_cost(const EnvVars& vars) {
  std::size_t total = 0;
  for (const auto& [name, value] : vars) total += env_var_cost(name, value);
  return total;
}

void apply_env_change(EnvVars& vars, const EnvVars& set, const std::vector<std::string>& unset) {
  for (const auto& [name, value] : set) vars.insert_or_assign(name, value);
  // Removal comes second: a name both set and unset ends up absent.
  for (const auto& name : unset) vars.erase(name);
}

std::optional<std::string> env_change_refusal(const EnvVars& before, const EnvVars& after, const EnvVars& set,
                                              std::string_view which) {
  for (const auto& [name, value] : set) {
    if (after.find(name) == after.end()) continue;  // also unset: never stored
    const std::size_t bytes = env_string_bytes(name, value);
    if (bytes > kMaxEnvStringBytes) {
      return fmt::format(fmt::runtime(kEnvVariableTooLong), truncate_chars(name, kNameShown), bytes,
                         kMaxEnvStringBytes);
    }
  }
  const std::size_t cost = env_vars_cost(after);
  // Both tests must hold. A map at 600 KiB before that drops to 590 KiB is taken though still over
  // the bound, while one that grows from 500 KiB to 520 KiB is refused.
  if (cost > kMaxEnvVarsBytes && cost > env_vars_cost(before)) {
    return fmt::format(fmt::runtime(kEnvTooLarge), which, cost, kMaxEnvVarsBytes);
  }
  return std::nullopt;
}

}  // namespace quorvane::lib
