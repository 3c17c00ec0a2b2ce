// `Command`: the record of the matched client subcommand, one variant per
// subcommand of the main tree in its order, each with one field per
// argument id (flags as booleans, optional values as optionals, repeatable
// options and word lists as lists in command-line order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/grammar.h"
#include "cli/grammar_error.h"
#include "cli/grammar_matches.h"

namespace quorvane::cli {

namespace commands {

// `add`
struct Add {
  static constexpr std::string_view kName = "add";
  std::filesystem::path path;
  std::optional<std::string> name;
  static grammar::ParseResult<Add> read(grammar::Matches& m);
};

// `close`
struct Close {
  static constexpr std::string_view kName = "close";
  std::string tab;
  static grammar::ParseResult<Close> read(grammar::Matches& m);
};

// `rename`
struct Rename {
  static constexpr std::string_view kName = "rename";
  std::string tab;
  std::string name;
  static grammar::ParseResult<Rename> read(grammar::Matches& m);
};

// `lock`
struct Lock {
  static constexpr std::string_view kName = "lock";
  std::string tab;
  static grammar::ParseResult<Lock> read(grammar::Matches& m);
};

// `unlock`
struct Unlock {
  static constexpr std::string_view kName = "unlock";
  std::string tab;
  static grammar::ParseResult<Unlock> read(grammar::Matches& m);
};

// `limit`
struct Limit {
  static constexpr std::string_view kName = "limit";
  std::optional<std::string> tab;
  bool all = false;
  std::optional<std::string> memory;
  std::optional<std::uint32_t> cpu;
  std::optional<std::uint64_t> tasks;
  bool clear = false;
  static grammar::ParseResult<Limit> read(grammar::Matches& m);
};

// `resize`
struct Resize {
  static constexpr std::string_view kName = "resize";
  std::string tab;
  std::optional<std::uint16_t> cols;
  std::optional<std::uint16_t> rows;
  bool clear = false;
  static grammar::ParseResult<Resize> read(grammar::Matches& m);
};

// `net-off`
struct NetOff {
  static constexpr std::string_view kName = "net-off";
  std::string tab;
  static grammar::ParseResult<NetOff> read(grammar::Matches& m);
};

// `net-on`
struct NetOn {
  static constexpr std::string_view kName = "net-on";
  std::string tab;
  static grammar::ParseResult<NetOn> read(grammar::Matches& m);
};

// `net-allow`
struct NetAllow {
  static constexpr std::string_view kName = "net-allow";
  std::string tab;
  std::vector<std::string> presets;
  std::vector<std::string> domains;
  std::vector<std::string> cidrs;
  bool add = false;
  bool remove = false;
  bool clear = false;
  static grammar::ParseResult<NetAllow> read(grammar::Matches& m);
};

// `net-stats`
struct NetStats {
  static constexpr std::string_view kName = "net-stats";
  std::optional<std::string> tab;
  static grammar::ParseResult<NetStats> read(grammar::Matches& m);
};

// `net-dns`
struct NetDns {
  static constexpr std::string_view kName = "net-dns";
  std::optional<std::string> tab;
  bool denied = false;
  static grammar::ParseResult<NetDns> read(grammar::Matches& m);
};

// `net-default`
struct NetDefault {
  static constexpr std::string_view kName = "net-default";
  std::vector<std::string> presets;
  std::vector<std::string> domains;
  std::vector<std::string> cidrs;
  bool clear = false;
  static grammar::ParseResult<NetDefault> read(grammar::Matches& m);
};

// `ssh-agent`
struct SshAgent {
  static constexpr std::string_view kName = "ssh-agent";
  std::string tab;
  std::optional<std::string> key;
  bool off = false;
  static grammar::ParseResult<SshAgent> read(grammar::Matches& m);
};

// `input`
struct Input {
  static constexpr std::string_view kName = "input";
  std::string tab;
  std::string text;
  static grammar::ParseResult<Input> read(grammar::Matches& m);
};

// `output`
struct Output {
  static constexpr std::string_view kName = "output";
  std::string tab;
  static grammar::ParseResult<Output> read(grammar::Matches& m);
};

// `stats`
struct Stats {
  static constexpr std::string_view kName = "stats";
  std::string tab;
  bool json = false;
  static grammar::ParseResult<Stats> read(grammar::Matches& m);
};

// `share-link`
struct ShareLink {
  static constexpr std::string_view kName = "share-link";
  std::string tab;
  bool ro = false;
  static grammar::ParseResult<ShareLink> read(grammar::Matches& m);
};

// `claude-only`
struct ClaudeOnly {
  static constexpr std::string_view kName = "claude-only";
  std::string state;
  static grammar::ParseResult<ClaudeOnly> read(grammar::Matches& m);
};

// `relay`
struct Relay {
  static constexpr std::string_view kName = "relay";
  std::string action;
  std::optional<std::string> arg;
  static grammar::ParseResult<Relay> read(grammar::Matches& m);
};

// `doctor`
struct Doctor {
  static constexpr std::string_view kName = "doctor";
  bool fix = false;
  static grammar::ParseResult<Doctor> read(grammar::Matches& m);
};

// `env`
struct Env {
  static constexpr std::string_view kName = "env";
  std::string action;
  std::vector<std::string> args;
  bool global = false;
  std::optional<std::string> tab;
  static grammar::ParseResult<Env> read(grammar::Matches& m);
};

// `bg-color`
struct BgColor {
  static constexpr std::string_view kName = "bg-color";
  bool global = false;
  std::optional<std::string> tab;
  std::string color;
  static grammar::ParseResult<BgColor> read(grammar::Matches& m);
};

// `settings`
struct Settings {
  static constexpr std::string_view kName = "settings";
  std::optional<std::string> api_addr;
  std::optional<std::string> api_tls_addr;
  std::optional<std::string> share_url_base;
  std::optional<std::uint16_t> pty_cols;
  std::optional<std::uint16_t> pty_rows;
  std::optional<std::string> bg_color;
  static grammar::ParseResult<Settings> read(grammar::Matches& m);
};

// `set-font`
struct SetFont {
  static constexpr std::string_view kName = "set-font";
  std::optional<std::string> font;
  std::optional<float> size;
  static grammar::ParseResult<SetFont> read(grammar::Matches& m);
};

// `set-status`
struct SetStatus {
  static constexpr std::string_view kName = "set-status";
  std::string state;
  std::optional<std::string> label;
  std::optional<std::string> session;
  std::optional<std::string> kind;
  bool plan = false;
  bool no_plan = false;
  static grammar::ParseResult<SetStatus> read(grammar::Matches& m);
};

// `set-context`
struct SetContext {
  static constexpr std::string_view kName = "set-context";
  std::vector<std::string> args;
  static grammar::ParseResult<SetContext> read(grammar::Matches& m);
};

// `set-meta`
struct SetMeta {
  static constexpr std::string_view kName = "set-meta";
  std::vector<std::string> args;
  static grammar::ParseResult<SetMeta> read(grammar::Matches& m);
};

// `logs`
struct Logs {
  static constexpr std::string_view kName = "logs";
  std::vector<std::string> args;
  static grammar::ParseResult<Logs> read(grammar::Matches& m);
};

// `announce`
struct Announce {
  static constexpr std::string_view kName = "announce";
  std::vector<std::string> args;
  static grammar::ParseResult<Announce> read(grammar::Matches& m);
};

// `bid`
struct Bid {
  static constexpr std::string_view kName = "bid";
  std::vector<std::string> args;
  static grammar::ParseResult<Bid> read(grammar::Matches& m);
};

// `award`
struct Award {
  static constexpr std::string_view kName = "award";
  std::vector<std::string> args;
  static grammar::ParseResult<Award> read(grammar::Matches& m);
};

// `take`
struct Take {
  static constexpr std::string_view kName = "take";
  std::vector<std::string> args;
  static grammar::ParseResult<Take> read(grammar::Matches& m);
};

// `done`
struct Done {
  static constexpr std::string_view kName = "done";
  std::vector<std::string> args;
  static grammar::ParseResult<Done> read(grammar::Matches& m);
};

// `wait`
struct Wait {
  static constexpr std::string_view kName = "wait";
  std::vector<std::string> args;
  static grammar::ParseResult<Wait> read(grammar::Matches& m);
};

// `tasks`
struct Tasks {
  static constexpr std::string_view kName = "tasks";
  std::vector<std::string> args;
  static grammar::ParseResult<Tasks> read(grammar::Matches& m);
};

// `brief`
struct Brief {
  static constexpr std::string_view kName = "brief";
  std::vector<std::string> args;
  static grammar::ParseResult<Brief> read(grammar::Matches& m);
};

// `fleet`
struct Fleet {
  static constexpr std::string_view kName = "fleet";
  std::vector<std::string> args;
  static grammar::ParseResult<Fleet> read(grammar::Matches& m);
};

// `prune`
struct Prune {
  static constexpr std::string_view kName = "prune";
  std::vector<std::string> args;
  static grammar::ParseResult<Prune> read(grammar::Matches& m);
};

// `gossip`
struct Gossip {
  static constexpr std::string_view kName = "gossip";
  std::vector<std::string> args;
  static grammar::ParseResult<Gossip> read(grammar::Matches& m);
};

// `backlog`
struct Backlog {
  static constexpr std::string_view kName = "backlog";
  std::vector<std::string> args;
  static grammar::ParseResult<Backlog> read(grammar::Matches& m);
};

// `style`
struct Style {
  static constexpr std::string_view kName = "style";
  std::vector<std::string> args;
  static grammar::ParseResult<Style> read(grammar::Matches& m);
};

// `token`
struct Token {
  static constexpr std::string_view kName = "token";
  static grammar::ParseResult<Token> read(grammar::Matches& m);
};

// `rotate-tokens`
struct RotateTokens {
  static constexpr std::string_view kName = "rotate-tokens";
  static grammar::ParseResult<RotateTokens> read(grammar::Matches& m);
};

// `reset-master-token`
struct ResetMasterToken {
  static constexpr std::string_view kName = "reset-master-token";
  static grammar::ParseResult<ResetMasterToken> read(grammar::Matches& m);
};

// `claude-hook`
struct ClaudeHook {
  static constexpr std::string_view kName = "claude-hook";
  std::string event;
  static grammar::ParseResult<ClaudeHook> read(grammar::Matches& m);
};

// `remote`
struct Remote {
  static constexpr std::string_view kName = "remote";
  std::vector<std::string> args;
  static grammar::ParseResult<Remote> read(grammar::Matches& m);
};

// `dispatch`
struct Dispatch {
  static constexpr std::string_view kName = "dispatch";
  std::vector<std::string> args;
  static grammar::ParseResult<Dispatch> read(grammar::Matches& m);
};

// `claude`
struct Claude {
  static constexpr std::string_view kName = "claude";
  std::vector<std::string> args;
  static grammar::ParseResult<Claude> read(grammar::Matches& m);
};

// `brain`
struct Brain {
  static constexpr std::string_view kName = "brain";
  bool once = false;
  std::optional<std::uint64_t> interval;
  static grammar::ParseResult<Brain> read(grammar::Matches& m);
};

// `schedule`
struct Schedule {
  static constexpr std::string_view kName = "schedule";
  std::string tab;
  std::optional<std::string> rule;
  std::optional<std::string> tz;
  bool clear = false;
  static grammar::ParseResult<Schedule> read(grammar::Matches& m);
};

// `tabs`
struct Tabs {
  static constexpr std::string_view kName = "tabs";
  bool json = false;
  static grammar::ParseResult<Tabs> read(grammar::Matches& m);
};

// `flags`
struct Flags {
  static constexpr std::string_view kName = "flags";
  std::vector<std::string> args;
  static grammar::ParseResult<Flags> read(grammar::Matches& m);
};

// `log`
struct Log {
  static constexpr std::string_view kName = "log";
  std::vector<std::string> args;
  static grammar::ParseResult<Log> read(grammar::Matches& m);
};

// `bench`
struct Bench {
  static constexpr std::string_view kName = "bench";
  std::optional<std::size_t> mb;
  std::optional<std::size_t> iterations;
  std::optional<std::size_t> cols;
  std::optional<std::size_t> rows;
  static grammar::ParseResult<Bench> read(grammar::Matches& m);
};

// `bench-lag`
struct BenchLag {
  static constexpr std::string_view kName = "bench-lag";
  std::string url;
  std::optional<std::size_t> samples;
  static grammar::ParseResult<BenchLag> read(grammar::Matches& m);
};

// `peers`
struct Peers {
  static constexpr std::string_view kName = "peers";
  bool all = false;
  static grammar::ParseResult<Peers> read(grammar::Matches& m);
};

// `note`
struct Note {
  static constexpr std::string_view kName = "note";
  std::string msg;
  std::optional<std::string> topic;
  std::optional<std::string> from;
  static grammar::ParseResult<Note> read(grammar::Matches& m);
};

// `notes`
struct Notes {
  static constexpr std::string_view kName = "notes";
  std::optional<std::string> topic;
  std::optional<std::size_t> since;
  static grammar::ParseResult<Notes> read(grammar::Matches& m);
};

// `handoff`
struct Handoff {
  static constexpr std::string_view kName = "handoff";
  std::filesystem::path file;
  std::string tab;
  static grammar::ParseResult<Handoff> read(grammar::Matches& m);
};

// `peek`
struct Peek {
  static constexpr std::string_view kName = "peek";
  std::string tab;
  std::optional<std::size_t> lines;
  bool raw = false;
  static grammar::ParseResult<Peek> read(grammar::Matches& m);
};
}  // namespace commands

using CommandVariant = std::variant<
    commands::Add,
    commands::Close,
    commands::Rename,
    commands::Lock,
    commands::Unlock,
    commands::Limit,
    commands::Resize,
    commands::NetOff,
    commands::NetOn,
    commands::NetAllow,
    commands::NetStats,
    commands::NetDns,
    commands::NetDefault,
    commands::SshAgent,
    commands::Input,
    commands::Output,
    commands::Stats,
    commands::ShareLink,
    commands::ClaudeOnly,
    commands::Relay,
    commands::Doctor,
    commands::Env,
    commands::BgColor,
    commands::Settings,
    commands::SetFont,
    commands::SetStatus,
    commands::SetContext,
    commands::SetMeta,
    commands::Logs,
    commands::Announce,
    commands::Bid,
    commands::Award,
    commands::Take,
    commands::Done,
    commands::Wait,
    commands::Tasks,
    commands::Brief,
    commands::Fleet,
    commands::Prune,
    commands::Gossip,
    commands::Backlog,
    commands::Style,
    commands::Token,
    commands::RotateTokens,
    commands::ResetMasterToken,
    commands::ClaudeHook,
    commands::Remote,
    commands::Dispatch,
    commands::Claude,
    commands::Brain,
    commands::Schedule,
    commands::Tabs,
    commands::Flags,
    commands::Log,
    commands::Bench,
    commands::BenchLag,
    commands::Peers,
    commands::Note,
    commands::Notes,
    commands::Handoff,
    commands::Peek>;

struct Command {
  CommandVariant value;

  // The subcommand's name ("add", "net-off", ...).
  std::string_view name() const;

  // Appends the 61 subcommands, in tree order, with their arguments and texts.
  static grammar::CommandDef declare_subcommands(grammar::CommandDef top);
  // True exactly for the 61 names, compared byte for byte.
  static bool has_subcommand(std::string_view name);
  // Reads the subcommand out of the top-level matches.
  static grammar::ParseResult<Command> from_arg_matches(grammar::Matches& top);
};

}  // namespace quorvane::cli
