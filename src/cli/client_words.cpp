/*
 * Spells a `Command`'s typed fields back into the words its handler's own parser expects after the
 * command name. `words_for` returns nothing for the 13 commands the runner calls with typed
 * fields. For every other type it builds the words in the handler's expected order and pairs them
 * with `T::kName`. Optional values appear only when set, and boolean flags only when true. A value
 * starting with a hyphen is placed behind a "--" guard for set-status and note. `path_text` and
 * `float_text` give the text form of paths and sizes.
 */
#include "cli/client_words.h"
#include "lib/utf8.h"

#include <charconv>
#include <cstdint>
#include <type_traits>

namespace quorvane::cli {

namespace {

constexpr const char* kEndOfOptions = "--";

using Words = std::vector<std::string>;

// Adds the option and its value as two separate words, for example "--label" then "x", and adds
// nothing when the value is unset.
void opt(Words& w, const char* flag, const std::optional<std::string>& v) {
  if (v) {
    w.push_back(flag);
    w.push_back(*v);
  }
}

template <class N>
void opt_num(Words& w, const char* flag, const std::optional<N>& v) {
  if (v) {
    w.push_back(flag);
    w.push_back(std::to_string(*v));
  }
}

void flag(Words& w, const char* name, bool set) {
  if (set) w.push_back(name);
}

// A value that a body's own parser would take for an option.
bool hyphen_leading(const std::string& v) { return v.size() > 1 && v[0] == '-'; }

template <class T>
std::optional<ClientWords> words_for(const T& v) {
  namespace c = commands;
  Words w;
  if constexpr (std::is_same_v<T, c::Limit> || std::is_same_v<T, c::Resize> || std::is_same_v<T, c::NetAllow> ||
                std::is_same_v<T, c::NetStats> || std::is_same_v<T, c::NetDns> ||
                std::is_same_v<T, c::NetDefault> || std::is_same_v<T, c::SshAgent> ||
                std::is_same_v<T, c::ClaudeOnly> || std::is_same_v<T, c::Relay> || std::is_same_v<T, c::Doctor> ||
                std::is_same_v<T, c::Env> || std::is_same_v<T, c::Claude> || std::is_same_v<T, c::BenchLag>) {
    (void)v;
    return std::nullopt;
  } else {
    if constexpr (std::is_same_v<T, c::Add>) {
      // Path bytes go through `path_text`, so invalid UTF-8 becomes U+FFFD rather than failing.
      w.push_back(path_text(v.path.native()));
      if (v.name) w.push_back(*v.name);
    } else if constexpr (std::is_same_v<T, c::Close> || std::is_same_v<T, c::Lock> || std::is_same_v<T, c::Unlock> ||
                         std::is_same_v<T, c::Output> || std::is_same_v<T, c::NetOff> ||
                         std::is_same_v<T, c::NetOn>) {
      w.push_back(v.tab);
    } else if constexpr (std::is_same_v<T, c::Rename>) {
      w = {v.tab, v.name};
    } else if constexpr (std::is_same_v<T, c::Input>) {
      w = {v.tab, v.text};
    } else if constexpr (std::is_same_v<T, c::Stats>) {
      w.push_back(v.tab);
      flag(w, "--json", v.json);
    } else if constexpr (std::is_same_v<T, c::ShareLink>) {
      w.push_back(v.tab);
      flag(w, "--ro", v.ro);
    } else if constexpr (std::is_same_v<T, c::BgColor>) {
      // `--global` wins over a tab. With neither set, the word list stays empty.
      if (v.global) w = {"--global", v.color};
      else if (v.tab) w = {*v.tab, v.color};
    } else if constexpr (std::is_same_v<T, c::Settings>) {
      opt(w, "--api-addr", v.api_addr);
      opt(w, "--api-tls-addr", v.api_tls_addr);
      opt(w, "--share-url-base", v.share_url_base);
      opt_num(w, "--pty-cols", v.pty_cols);
      opt_num(w, "--pty-rows", v.pty_rows);
      opt(w, "--bg-color", v.bg_color);
    } else if constexpr (std::is_same_v<T, c::SetFont>) {
      opt(w, "--font", v.font);
      // The size is written with `float_text`, so 14.0 becomes "14".
      if (v.size) w.insert(w.end(), {"--size", float_text(*v.size)});
    } else if constexpr (std::is_same_v<T, c::SetStatus>) {
      // A state that begins with a hyphen moves behind "--" after the
      // options, so the body's parser still reads it as the state.
      const bool guard = hyphen_leading(v.state);
      if (!guard) w.push_back(v.state);
      opt(w, "--label", v.label);
      opt(w, "--session", v.session);
      opt(w, "--kind", v.kind);
      flag(w, "--plan", v.plan);
      flag(w, "--no-plan", v.no_plan);
      // For example, state "-x" with label "L" gives "--label", "L", "--", "-x".
      if (guard) w.insert(w.end(), {kEndOfOptions, v.state});
    } else if constexpr (std::is_same_v<T, c::Token> || std::is_same_v<T, c::RotateTokens> ||
                         std::is_same_v<T, c::ResetMasterToken>) {
    } else if constexpr (std::is_same_v<T, c::ClaudeHook>) {
      w.push_back(v.event);
    } else if constexpr (std::is_same_v<T, c::Brain>) {
      flag(w, "--once", v.once);
      opt_num(w, "--interval", v.interval);
    } else if constexpr (std::is_same_v<T, c::Schedule>) {
      w.push_back(v.tab);
      // `--clear` wins over a rule, and `--tz` is sent only together with a rule. With neither,
      // only the tab is sent.
      if (v.clear) {
        w.push_back("--clear");
      } else if (v.rule) {
        w.push_back(*v.rule);
        opt(w, "--tz", v.tz);
      }
    } else if constexpr (std::is_same_v<T, c::Tabs>) {
      flag(w, "--json", v.json);
    } else if constexpr (std::is_same_v<T, c::Bench>) {
      opt_num(w, "--mb", v.mb);
      opt_num(w, "--iterations", v.iterations);
      opt_num(w, "--cols", v.cols);
      opt_num(w, "--rows", v.rows);
    } else if constexpr (std::is_same_v<T, c::Peers>) {
      flag(w, "--all", v.all);
    } else if constexpr (std::is_same_v<T, c::Note>) {
      opt(w, "--topic", v.topic);
      opt(w, "--from", v.from);
      // `note -- --from` keeps its message: the "--" guard is passed on.
      if (hyphen_leading(v.msg)) w.push_back(kEndOfOptions);
      w.push_back(v.msg);
    } else if constexpr (std::is_same_v<T, c::Notes>) {
      opt(w, "--topic", v.topic);
      opt_num(w, "--since", v.since);
    } else if constexpr (std::is_same_v<T, c::Handoff>) {
      // The file comes first and the tab second, the order the handoff handler parses.
      w = {path_text(v.file.native()), v.tab};
    } else if constexpr (std::is_same_v<T, c::Peek>) {
      w.push_back(v.tab);
      opt_num(w, "--lines", v.lines);
      flag(w, "--raw", v.raw);
    } else {
      // The pass-through commands: their words, unchanged.
      w = v.args;
    }
    // The dispatch name comes from the type's `kName`, so the spelled words always pair with the
    // command they came from.
    return ClientWords{std::string(T::kName), std::move(w)};
  }
}

}  // namespace

std::string path_text(std::string_view bytes) { return lib::utf8_lossy(bytes); }

std::string float_text(float v) {
  char buf[64];
  // `to_chars` with fixed format and no precision gives the shortest digits that read back as the
  // same float, without an exponent.
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::optional<ClientWords> client_words(const Command& command) {
  return std::visit([](const auto& v) { return words_for(v); }, command.value);
}

}  // namespace quorvane::cli
