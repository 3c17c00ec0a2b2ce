// Bounds on the user variables given to programs. The kernel refuses to
// start a program (E2BIG) when one "NAME=VALUE" string, its NUL included, is
// longer than 131072 bytes (MAX_ARG_STRLEN), or when all argument and
// environment strings with their pointers pass a limit of a quarter of the
// stack size (2 MiB under the usual 8 MiB). A variable map is refused before
// it is stored when it could not be started with: every string within the
// first bound, and each map (the global variables, one tab's own) within
// 512 KiB, so that both together stay at half of the usual limit and leave
// the rest to the daemon's own environment and the program's arguments.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::lib {

using EnvVars = std::map<std::string, std::string>;

// Longest "NAME=VALUE" string a program can be given, its NUL included.
inline constexpr std::size_t kMaxEnvStringBytes = 131072;
// Most bytes one map of user variables may cost (see env_vars_cost).
inline constexpr std::size_t kMaxEnvVarsBytes = 512 * 1024;

// Placeholders: the name (its first 64 characters), the string's length
// with its NUL, the bound.
inline constexpr std::string_view kEnvVariableTooLong =
    "environment variable {} is too long: NAME=VALUE takes {} bytes, at most {}";
// Placeholders: which variables, their cost after the change, the bound.
inline constexpr std::string_view kEnvTooLarge = "environment too large: {} would take {} bytes, at most {}";
// The two maps, as kEnvTooLarge names them.
inline constexpr std::string_view kGlobalEnvVars = "the global variables";
inline constexpr std::string_view kTabEnvVars = "the tab's own variables";

// What one variable costs a program's start: "NAME=VALUE", its NUL and its
// pointer in the environment array.
std::size_t env_var_cost(std::string_view name, std::string_view value);
// The sum over a map.
std::size_t env_vars_cost(const EnvVars& vars);

// `vars` with every entry of `set`, then without every name of `unset`.
void apply_env_change(EnvVars& vars, const EnvVars& set, const std::vector<std::string>& unset);

// Why changing `before` into `after` by setting `set` must be refused, or
// none: a set variable longer than kMaxEnvStringBytes, or an `after` that
// costs more than kMaxEnvVarsBytes and more than `before` (a change that
// shrinks a map already too large, such as removing the variable that made
// it so, is always taken). `which` names the map in the text ("the global
// variables").
std::optional<std::string> env_change_refusal(const EnvVars& before, const EnvVars& after, const EnvVars& set,
                                              std::string_view which);

}  // namespace quorvane::lib
