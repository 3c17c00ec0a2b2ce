/*
 * Turns a parsed `Command` into an exit code. `run_client_command_with` first asks `client_words`
 * for a name and word list and passes them to the dispatch function. Only the 13 types that get no
 * words reach `run_direct`, which calls each type's handler with its typed fields. With no
 * command, the run reports `ran = false` and code 0, so the caller can start the daemon instead.
 */
#include "cli/client_runner.h"

#include <type_traits>
#include <variant>

#include "cli/client_handlers.h"
#include "cli/client_words.h"
#include "cli/dispatch_table.h"

namespace quorvane::cli {

namespace {

constexpr std::string_view kLimitNeedsTarget = "limit: pass a tab, or --all for the global default\n";
constexpr std::size_t kDefaultLagSamples = 25;
constexpr int kClaudeExecFailed = 127;

// Runs a command whose body takes typed fields.
template <class T>
int run_direct(const T& v) {
  namespace c = commands;
  // When both `--all` and a tab are given, `--all` wins. With neither, the command prints a usage
  // line and exits with 2.
  if constexpr (std::is_same_v<T, c::Limit>) {
    if (v.all) return cmd_limit_default(v.memory, v.cpu, v.tasks, v.clear);
    if (v.tab) return cmd_limit(*v.tab, v.memory, v.cpu, v.tasks, v.clear);
    write_err(kLimitNeedsTarget);
    return 2;
  } else if constexpr (std::is_same_v<T, c::Resize>) {
    return cmd_resize(v.tab, v.cols, v.rows, v.clear);
  } else if constexpr (std::is_same_v<T, c::NetAllow>) {
    return cmd_net_allow(v.tab, v.presets, v.domains, v.cidrs, v.add, v.remove, v.clear);
  } else if constexpr (std::is_same_v<T, c::NetStats>) {
    return cmd_net_stats(v.tab);
  } else if constexpr (std::is_same_v<T, c::NetDns>) {
    return cmd_net_dns(v.tab, v.denied);
  } else if constexpr (std::is_same_v<T, c::NetDefault>) {
    return cmd_net_default(v.presets, v.domains, v.cidrs, v.clear);
  } else if constexpr (std::is_same_v<T, c::SshAgent>) {
    return cmd_ssh_agent(v.tab, v.key, v.off);
  } else if constexpr (std::is_same_v<T, c::ClaudeOnly>) {
    // The handler takes a word list, so the single state is wrapped as a list of one word.
    const std::vector<std::string> words{v.state};
    return cmd_claude_only(words);
  } else if constexpr (std::is_same_v<T, c::Relay>) {
    return cmd_relay(v.action, v.arg);
  } else if constexpr (std::is_same_v<T, c::Doctor>) {
    return cmd_doctor(v.fix);
  } else if constexpr (std::is_same_v<T, c::Env>) {
    return cmd_env(v.action, v.args, v.global, v.tab);
  } else if constexpr (std::is_same_v<T, c::Claude>) {
    (void)cmd_claude(v.args);
    // `cmd_claude` returns only when replacing the process failed, so its result is ignored and
    // 127 is returned.
    return kClaudeExecFailed;
  } else if constexpr (std::is_same_v<T, c::BenchLag>) {
    // With no sample count given, 25 samples are taken.
    return cmd_bench_lag(v.url, v.samples.value_or(kDefaultLagSamples));
  } else {
    (void)v;
    // `client_words` gives words for every type outside the 13 handled above, so this branch is
    // not reached through `run_client_command_with`.
    return 2;  // every other command runs by name
  }
}

}  // namespace

ClientRun run_client_command_with(const std::optional<Command>& command, const DispatchFn& dispatch) {
  if (!command) return {false, 0};
  // When words are returned, the command goes to the dispatch function by name and `run_direct` is
  // skipped.
  if (auto words = client_words(*command)) return {true, dispatch(words->name, words->words)};
  return {true, std::visit([](const auto& v) { return run_direct(v); }, command->value)};
}

ClientRun run_client_command(const std::optional<Command>& command) {
  return run_client_command_with(command, dispatch_client_command);
}

}  // namespace quorvane::cli
