/*
 * Declares the grammar of the remote command and turns parse matches into typed records.
 * parse_words builds the declaration on demand and lets the shared grammar parse the words. It
 * then hands the matches to RemoteCmd::from_arg_matches, which picks the record by subcommand
 * name. The add, put and get argument sets each pair a declaration with a reader. The first name
 * given to each ArgDef is the key its reader looks up, so the two must change together, as must
 * the subcommand names declared and those compared when reading.
 */
#include "cli/remote_args.h"

#include "cli/grammar_reader.h"
#include "cli/grammar_run.h"

namespace quorvane::cli {

using grammar::ArgDef;
using grammar::CommandDef;
using grammar::ValueKind;

namespace {

constexpr const char* kAbout = "Talk to a remote quorvane or a quorvane-proxy";
constexpr const char* kLongAbout =
    "Developer's note: `quorvane remote …` is parsed by the same argument grammar as the rest of the command "
    "line.\n\nThis subtree used to parse its arguments by hand, one loop per verb, which let the documentation show "
    "an invocation no parser accepted, made `--help` one level down fail with an error calling it an unexpected "
    "argument, and kept each verb's usage text by hand next to the code it described; the declaration now "
    "provides all three.";
constexpr const char* kEndpointHelp = "Label or id";
// Reported when the matches carry no subcommand, even though the declaration already requires one.
constexpr const char* kMissingSubcommand = "a subcommand is required but one was not provided";

// The required positional that remove, test, watch, attach, put, get and re-pin read back as
// "endpoint"; it takes a label or an id.
ArgDef endpoint_arg() { return ArgDef::positional("endpoint").require().help_(kEndpointHelp); }

// A subcommand with only its name and about; callers chain arguments and aliases onto the returned
// copy.
CommandDef sub(const char* name, const char* about) {
  CommandDef c(name);
  c.about_(about);
  return c;
}

}  // namespace

// Only label and url are required; token is optional, so a proxy endpoint, which has no tab
// endpoints, needs just a relay token. Secret values are kept as given here; a value of "-" is
// replaced by a line of standard input only after parsing.
CommandDef AddArgs::declare_arguments(CommandDef cmd) {
  const std::string relay_help = "The peer's `relay token`, or a quorvane-proxy key";
  cmd.arg(ArgDef::option("label", "label").require().help_(
      "Short name for the endpoint, used everywhere else in place of the id"));
  cmd.arg(ArgDef::option("url", "url").require().help_("Base URL, e.g. `https://host:7891`"));
  cmd.arg(ArgDef::option("token", "token").help_(
      "The peer's MASTER token — tabs, input, files. Not needed for a proxy"));
  cmd.arg(ArgDef::option("relay_token", "relay-token")
              .help_(relay_help)
              .long_help_(relay_help +
                          ".\n\nA quorvane-proxy is not a peer quorvane and has none of the tab endpoints, so "
                          "relaying through one needs this and nothing else. Requiring a master token there would "
                          "mean inventing a value to satisfy the parser, which teaches people to put junk in a "
                          "credential field."));
  cmd.arg(ArgDef::option("cert_sha256", "cert-sha256").help_("Pin this fingerprint instead of capturing one"));
  cmd.arg(ArgDef::option("cf_id", "cf-id").help_("Cloudflare Access service token id"));
  cmd.arg(ArgDef::option("cf_secret", "cf-secret").help_("Cloudflare Access service token secret"));
  cmd.arg(ArgDef::flag("no_pin", "no-pin").help_("Skip TLS certificate pinning"));
  cmd.arg(ArgDef::flag("autoconnect", "autoconnect").help_("Connect to this endpoint at startup"));
  return cmd;
}

// Returns the reader's error as soon as a required field fails; the optional texts are read as a
// group and checked once, and finish produces the record or any error still held.
grammar::ParseResult<AddArgs> AddArgs::from_arg_matches(grammar::Matches& m) {
  grammar::FieldReader r(m);
  AddArgs a;
  a.label = r.text("label");
  if (r.error()) return *r.error();
  a.url = r.text("url");
  if (r.error()) return *r.error();
  a.token = r.opt_text("token");
  a.relay_token = r.opt_text("relay_token");
  a.cert_sha256 = r.opt_text("cert_sha256");
  a.cf_id = r.opt_text("cf_id");
  a.cf_secret = r.opt_text("cf_secret");
  a.no_pin = r.flag("no_pin");
  if (r.error()) return *r.error();
  a.autoconnect = r.flag("autoconnect");
  return r.finish(std::move(a));
}

CommandDef PutArgs::declare_arguments(CommandDef cmd) {
  cmd.arg(endpoint_arg());
  // Declared as a path kind so the reader returns it as a filesystem path rather than text.
  cmd.arg(ArgDef::positional("local_path").kind_of(ValueKind::Path).require().help_("The local file to upload"));
  cmd.arg(ArgDef::option("tab", "tab").help_("Which tab (name, id or `#index`); default the active one"));
  // --remote-path is accepted as another spelling and lands in the same field.
  cmd.arg(ArgDef::option("remote_name", "remote-name")
              .alias("remote-path")
              .help_("Store it under this name instead of the local basename"));
  return cmd;
}

grammar::ParseResult<PutArgs> PutArgs::from_arg_matches(grammar::Matches& m) {
  grammar::FieldReader r(m);
  PutArgs a;
  a.endpoint = r.text("endpoint");
  if (r.error()) return *r.error();
  a.local_path = r.path("local_path");
  if (r.error()) return *r.error();
  a.tab = r.opt_text("tab");
  a.remote_name = r.opt_text("remote_name");
  return r.finish(std::move(a));
}

CommandDef GetArgs::declare_arguments(CommandDef cmd) {
  cmd.arg(endpoint_arg());
  // Only its presence is required here; the path is passed to the remote as given.
  cmd.arg(ArgDef::positional("remote_path").require().help_(
      "Path on the remote. MUST start with `inbox/` or `outbox/`"));
  cmd.arg(ArgDef::option("tab", "tab").help_("Which tab (name, id or `#index`); default the active one"));
  // Key local_out, long flag --output, short -o, shown in usage as LOCAL_OUT.
  cmd.arg(ArgDef::option("local_out", "output")
              .short_('o')
              .value("LOCAL_OUT")
              .kind_of(ValueKind::Path)
              .help_("Write here instead of the remote basename"));
  return cmd;
}

grammar::ParseResult<GetArgs> GetArgs::from_arg_matches(grammar::Matches& m) {
  grammar::FieldReader r(m);
  GetArgs a;
  a.endpoint = r.text("endpoint");
  if (r.error()) return *r.error();
  a.remote_path = r.text("remote_path");
  if (r.error()) return *r.error();
  a.tab = r.opt_text("tab");
  a.local_out = r.opt_path("local_out");
  return r.finish(std::move(a));
}

// Eleven subcommands in all; remove, pin-cert and re-pin also answer to rm, pin and repin, and
// add, put and get take their arguments from the matching Args declarations.
CommandDef RemoteCmd::declare_subcommands(CommandDef cmd) {
  cmd.subcommand(sub("list", "List configured endpoints"));
  cmd.subcommand(sub("my-token", "Print this instance's sidecar token, for the peer's `remote add --token`"));
  cmd.subcommand(AddArgs::declare_arguments(CommandDef("add")).about_("Persist a new endpoint"));
  cmd.subcommand(sub("remove", "Drop an endpoint").alias("rm").arg(endpoint_arg()));
  cmd.subcommand(sub("test", "Connect, list the remote's tabs, exit").arg(endpoint_arg()));
  cmd.subcommand(sub("watch", "Follow scrollback events until Ctrl-C").arg(endpoint_arg()));
  cmd.subcommand(sub("attach", "Interactive mirror of one remote tab")
                     .arg(endpoint_arg())
                     .arg(ArgDef::positional("tab").require().help_("Tab name, id or `#index`")));
  cmd.subcommand(PutArgs::declare_arguments(CommandDef("put")).about_("Upload a file into the remote tab's `inbox/`"));
  cmd.subcommand(GetArgs::declare_arguments(CommandDef("get")).about_("Download a file from the remote tab"));
  cmd.subcommand(sub("pin-cert", "Print an HTTPS endpoint's cert SHA-256 fingerprint")
                     .alias("pin")
                     .arg(ArgDef::positional("url").require().help_("The `https://…` URL to inspect")));
  cmd.subcommand(sub("re-pin", "Re-capture an endpoint's pinned cert").alias("repin").arg(endpoint_arg()));
  return cmd;
}

grammar::ParseResult<RemoteCmd> RemoteCmd::from_arg_matches(grammar::Matches& m) {
  const std::string* name = m.subcommand_name();
  grammar::Matches* sm = m.subcommand_matches();
  // Without both a name and its matches there is nothing to read, so a missing-subcommand parse
  // error is returned.
  if (!name || !sm) return grammar::ParseError(grammar::ErrorKind::MissingSubcommand, kMissingSubcommand);
  const std::string& n = *name;
  if (n == "list") return RemoteCmd{remote_cmd::List{}};
  if (n == "my-token") return RemoteCmd{remote_cmd::MyToken{}};
  // The three commands with argument structs each use their own reader; get is reached as the only
  // name left in this branch.
  if (n == "add" || n == "put" || n == "get") {
    if (n == "add") {
      auto r = AddArgs::from_arg_matches(*sm);
      if (!r) return std::move(r.error());
      return RemoteCmd{remote_cmd::Add{std::move(r).value()}};
    }
    if (n == "put") {
      auto r = PutArgs::from_arg_matches(*sm);
      if (!r) return std::move(r.error());
      return RemoteCmd{remote_cmd::Put{std::move(r).value()}};
    }
    auto r = GetArgs::from_arg_matches(*sm);
    if (!r) return std::move(r.error());
    return RemoteCmd{remote_cmd::Get{std::move(r).value()}};
  }
  // The single-field commands share one reader; finish returns the record or the error the reader
  // holds after its text reads.
  grammar::FieldReader r(*sm);
  if (n == "remove") return r.finish(RemoteCmd{remote_cmd::Remove{r.text("endpoint")}});
  if (n == "test") return r.finish(RemoteCmd{remote_cmd::Test{r.text("endpoint")}});
  if (n == "watch") return r.finish(RemoteCmd{remote_cmd::Watch{r.text("endpoint")}});
  if (n == "attach") {
    remote_cmd::Attach a;
    a.endpoint = r.text("endpoint");
    a.tab = r.text("tab");
    return r.finish(RemoteCmd{std::move(a)});
  }
  if (n == "pin-cert") return r.finish(RemoteCmd{remote_cmd::PinCert{r.text("url")}});
  if (n == "re-pin") return r.finish(RemoteCmd{remote_cmd::RePin{r.text("endpoint")}});
  // Reached only by a name that none of the branches above compares.
  return grammar::ParseError(grammar::ErrorKind::InvalidSubcommand, "the subcommand '" + n + "' wasn't recognized");
}

CommandDef RemoteCli::declare_arguments(CommandDef cmd) {
  cmd = RemoteCmd::declare_subcommands(std::move(cmd));
  // A call without a subcommand is handled according to help_if_empty; the about and long about
  // feed the help output.
  cmd.require_subcommand().help_if_empty().about_(kAbout).long_about_(kLongAbout);
  return cmd;
}

std::variant<RemoteCli, int> RemoteCli::parse_words(const std::vector<std::string>& words) {
  const auto read = [](grammar::Matches& m) -> grammar::ParseResult<RemoteCli> {
    auto cmd = RemoteCmd::from_arg_matches(m);
    if (!cmd) return std::move(cmd.error());
    return RemoteCli{std::move(cmd).value()};
  };
  // declare_arguments is passed as a callback so the grammar builds the declaration itself, under
  // the display name shown in usage and errors; read wraps the RemoteCmd record.
  return grammar::parse_words([] { return declare_arguments(CommandDef(kDisplayName)); }, words, read);
}

}  // namespace quorvane::cli
