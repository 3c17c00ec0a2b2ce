// The remote command's own parser (`RemoteCli`), its subcommand record
// (`RemoteCmd`) and the argument sets of `remote add`, `put` and `get`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/grammar.h"
#include "cli/grammar_error.h"
#include "cli/grammar_matches.h"

namespace quorvane::cli {

struct AddArgs {
  std::string label;
  std::string url;
  std::optional<std::string> token;
  std::optional<std::string> relay_token;
  std::optional<std::string> cert_sha256;
  std::optional<std::string> cf_id;
  std::optional<std::string> cf_secret;
  bool no_pin = false;
  bool autoconnect = false;

  static grammar::CommandDef declare_arguments(grammar::CommandDef cmd);
  static grammar::ParseResult<AddArgs> from_arg_matches(grammar::Matches& m);
};

struct PutArgs {
  std::string endpoint;
  std::filesystem::path local_path;
  std::optional<std::string> tab;
  std::optional<std::string> remote_name;  // --remote-name or --remote-path

  static grammar::CommandDef declare_arguments(grammar::CommandDef cmd);
  static grammar::ParseResult<PutArgs> from_arg_matches(grammar::Matches& m);
};

struct GetArgs {
  std::string endpoint;
  std::string remote_path;
  std::optional<std::string> tab;
  std::optional<std::filesystem::path> local_out;  // -o or --output

  static grammar::CommandDef declare_arguments(grammar::CommandDef cmd);
  static grammar::ParseResult<GetArgs> from_arg_matches(grammar::Matches& m);
};

namespace remote_cmd {
struct List {};
struct MyToken {};
struct Add { AddArgs args; };
struct Remove { std::string endpoint; };
struct Test { std::string endpoint; };
struct Watch { std::string endpoint; };
struct Attach { std::string endpoint; std::string tab; };
struct Put { PutArgs args; };
struct Get { GetArgs args; };
struct PinCert { std::string url; };
struct RePin { std::string endpoint; };
}  // namespace remote_cmd

struct RemoteCmd {
  std::variant<remote_cmd::List, remote_cmd::MyToken, remote_cmd::Add, remote_cmd::Remove, remote_cmd::Test,
               remote_cmd::Watch, remote_cmd::Attach, remote_cmd::Put, remote_cmd::Get, remote_cmd::PinCert,
               remote_cmd::RePin>
      value;

  // Adds the 11 subcommands with their aliases, arguments and abouts.
  static grammar::CommandDef declare_subcommands(grammar::CommandDef cmd);
  static grammar::ParseResult<RemoteCmd> from_arg_matches(grammar::Matches& m);
};

struct RemoteCli {
  RemoteCmd command;

  static constexpr const char* kDisplayName = "quorvane remote";
  // The whole declaration: subcommands (one required), about, long about.
  static grammar::CommandDef declare_arguments(grammar::CommandDef cmd);
  // The parse step of the remote body: the record, or the exit code after
  // printing (0 after a requested help, 2 otherwise).
  static std::variant<RemoteCli, int> parse_words(const std::vector<std::string>& words);
};

}  // namespace quorvane::cli
