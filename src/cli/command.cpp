/*
 * Turns the matches of a parsed command line into a typed Command. Each commands:: struct's read
 * names the fields it expects through a FieldReader and hands the built struct to finish, which
 * yields the ParseResult. kNames holds every alternative's kName in CommandVariant order, so a
 * name's position equals its variant index. from_arg_matches looks the subcommand name up there,
 * and read_variant walks the indices at compile time to call the matching read. name() and
 * has_subcommand answer from the same table.
 */
#include "cli/command.h"

#include <array>
#include <utility>

#include "cli/grammar_reader.h"

namespace quorvane::cli {

namespace commands {

// The path field goes through r.path rather than r.text; the name is optional.
grammar::ParseResult<Add> Add::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  return r.finish(Add{.path = r.path("path"), .name = r.opt_text("name")});
}

grammar::ParseResult<Close> Close::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  // Close, Lock, Unlock, NetOff and NetOn each read only the required tab text.
  return r.finish(Close{.tab = r.text("tab")});
}

grammar::ParseResult<Rename> Rename::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  return r.finish(Rename{.tab = r.text("tab"), .name = r.text("name")});
}

grammar::ParseResult<Lock> Lock::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  return r.finish(Lock{.tab = r.text("tab")});
}

grammar::ParseResult<Unlock> Unlock::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  return r.finish(Unlock{.tab = r.text("tab")});
}

grammar::ParseResult<Limit> Limit::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  // Every field is optional: tab or all, memory as text, cpu as u32 and tasks as u64. This read
  // imposes no rule between these fields.
  return r.finish(Limit{.tab = r.opt_text("tab"), .all = r.flag("all"), .memory = r.opt_text("memory"), .cpu = r.opt_u32("cpu"), .tasks = r.opt_u64("tasks"), .clear = r.flag("clear")});
}

grammar::ParseResult<Resize> Resize::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  // Only the tab is required; cols and rows go through the 16-bit reader and may each be absent.
  return r.finish(Resize{.tab = r.text("tab"), .cols = r.opt_u16("cols"), .rows = r.opt_u16("rows"), .clear = r.flag("clear")});
}

grammar::ParseResult<NetOff> NetOff::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  return r.finish(NetOff{.tab = r.text("tab")});
}

grammar::ParseResult<NetOn> NetOn::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  return r.finish(NetOn{.tab = r.text("tab")});
}

grammar::ParseResult<NetAllow> NetAllow::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  // Three lists plus add, remove and clear flags. Choosing between add and remove is not done in
  // this read.
  return r.finish(NetAllow{.tab = r.text("tab"), .presets = r.list("presets"), .domains = r.list("domains"), .cidrs = r.list("cidrs"), .add = r.flag("add"), .remove = r.flag("remove"), .clear = r.flag("clear")});
}

grammar::ParseResult<NetStats> NetStats::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  // NetStats and NetDns take an optional tab, so they can run without naming one.
  return r.finish(NetStats{.tab = r.opt_text("tab")});
}

grammar::ParseResult<NetDns> NetDns::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  return r.finish(NetDns{.tab = r.opt_text("tab"), .denied = r.flag("denied")});
}

grammar::ParseResult<NetDefault> NetDefault::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  // Same lists as NetAllow but with no tab, and only clear as a flag.
  return r.finish(NetDefault{.presets = r.list("presets"), .domains = r.list("domains"), .cidrs = r.list("cidrs"), .clear = r.flag("clear")});
}

grammar::ParseResult<SshAgent> SshAgent::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  // The same three values cmd_ssh_agent takes: tab, optional key, and off.
  return r.finish(SshAgent{.tab = r.text("tab"), .key = r.opt_text("key"), .off = r.flag("off")});
}

grammar::ParseResult<Input> Input::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  return r.finish(Input{.tab = r.text("tab"), .text = r.text("text")});
}

grammar::ParseResult<Output> Output::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  return r.finish(Output{.tab = r.text("tab")});
}

grammar::ParseResult<Stats> Stats::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  // The tab and json flag match what cmd_stats takes.
  return r.finish(Stats{.tab = r.text("tab"), .json = r.flag("json")});
}

grammar::ParseResult<ShareLink> ShareLink::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  // The ro flag is what turns on the read-only query in the printed link.
  return r.finish(ShareLink{.tab = r.text("tab"), .ro = r.flag("ro")});
}

grammar::ParseResult<ClaudeOnly> ClaudeOnly::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  return r.finish(ClaudeOnly{.state = r.text("state")});
}

grammar::ParseResult<Relay> Relay::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  return r.finish(Relay{.action = r.text("action"), .arg = r.opt_text("arg")});
}

grammar::ParseResult<Doctor> Doctor::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  return r.finish(Doctor{.fix = r.flag("fix")});
}

grammar::ParseResult<Env> Env::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  // Env mixes a required action and a free list of args with an optional tab and a global flag.
  return r.finish(Env{.action = r.text("action"), .args = r.list("args"), .global = r.flag("global"), .tab = r.opt_text("tab")});
}

grammar::ParseResult<BgColor> BgColor::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  return r.finish(BgColor{.global = r.flag("global"), .tab = r.opt_text("tab"), .color = r.text("color")});
}

grammar::ParseResult<Settings> Settings::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  // Every setting is optional, so one command can change any subset of them.
  return r.finish(Settings{.api_addr = r.opt_text("api_addr"), .api_tls_addr = r.opt_text("api_tls_addr"), .share_url_base = r.opt_text("share_url_base"), .pty_cols = r.opt_u16("pty_cols"), .pty_rows = r.opt_u16("pty_rows"), .bg_color = r.opt_text("bg_color")});
}

grammar::ParseResult<SetFont> SetFont::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  return r.finish(SetFont{.font = r.opt_text("font"), .size = r.opt_f32("size")});
}

grammar::ParseResult<SetStatus> SetStatus::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  // plan and no_plan are read as separate flags.
  return r.finish(SetStatus{.state = r.text("state"), .label = r.opt_text("label"), .session = r.opt_text("session"), .kind = r.opt_text("kind"), .plan = r.flag("plan"), .no_plan = r.flag("no_plan")});
}

grammar::ParseResult<SetContext> SetContext::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  // SetContext and the commands down to Style take their remaining words as one list "args",
  // leaving their parsing to their own handlers.
  return r.finish(SetContext{.args = r.list("args")});
}

grammar::ParseResult<SetMeta> SetMeta::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  return r.finish(SetMeta{.args = r.list("args")});
}

grammar::ParseResult<Logs> Logs::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  return r.finish(Logs{.args = r.list("args")});
}

grammar::ParseResult<Announce> Announce::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  return r.finish(Announce{.args = r.list("args")});
}

grammar::ParseResult<Bid> Bid::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  return r.finish(Bid{.args = r.list("args")});
}

grammar::ParseResult<Award> Award::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  return r.finish(Award{.args = r.list("args")});
}

grammar::ParseResult<Take> Take::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  return r.finish(Take{.args = r.list("args")});
}

grammar::ParseResult<Done> Done::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  return r.finish(Done{.args = r.list("args")});
}

grammar::ParseResult<Wait> Wait::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  return r.finish(Wait{.args = r.list("args")});
}

grammar::ParseResult<Tasks> Tasks::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  return r.finish(Tasks{.args = r.list("args")});
}

grammar::ParseResult<Brief> Brief::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  return r.finish(Brief{.args = r.list("args")});
}

grammar::ParseResult<Fleet> Fleet::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  return r.finish(Fleet{.args = r.list("args")});
}

grammar::ParseResult<Prune> Prune::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  return r.finish(Prune{.args = r.list("args")});
}

grammar::ParseResult<Gossip> Gossip::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  return r.finish(Gossip{.args = r.list("args")});
}

grammar::ParseResult<Backlog> Backlog::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  return r.finish(Backlog{.args = r.list("args")});
}

grammar::ParseResult<Style> Style::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  return r.finish(Style{.args = r.list("args")});
}

// Token, RotateTokens and ResetMasterToken have no fields, so they skip the FieldReader and return
// the empty struct; m is cast to void only because it goes unused.
grammar::ParseResult<Token> Token::read(grammar::Matches& m) {
  (void)m;
  return Token{};
}

grammar::ParseResult<RotateTokens> RotateTokens::read(grammar::Matches& m) {
  (void)m;
  return RotateTokens{};
}

grammar::ParseResult<ResetMasterToken> ResetMasterToken::read(grammar::Matches& m) {
  (void)m;
  return ResetMasterToken{};
}

grammar::ParseResult<ClaudeHook> ClaudeHook::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  // ClaudeHook reads only the event text.
  return r.finish(ClaudeHook{.event = r.text("event")});
}

grammar::ParseResult<Remote> Remote::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  return r.finish(Remote{.args = r.list("args")});
}

grammar::ParseResult<Dispatch> Dispatch::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  return r.finish(Dispatch{.args = r.list("args")});
}

grammar::ParseResult<Claude> Claude::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  return r.finish(Claude{.args = r.list("args")});
}

grammar::ParseResult<Brain> Brain::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  // Brain's once flag and interval are both optional.
  return r.finish(Brain{.once = r.flag("once"), .interval = r.opt_u64("interval")});
}

grammar::ParseResult<Schedule> Schedule::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  return r.finish(Schedule{.tab = r.text("tab"), .rule = r.opt_text("rule"), .tz = r.opt_text("tz"), .clear = r.flag("clear")});
}

grammar::ParseResult<Tabs> Tabs::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  return r.finish(Tabs{.json = r.flag("json")});
}

grammar::ParseResult<Flags> Flags::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  return r.finish(Flags{.args = r.list("args")});
}

grammar::ParseResult<Log> Log::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  return r.finish(Log{.args = r.list("args")});
}

grammar::ParseResult<Bench> Bench::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  // All four bench sizes are optional u64s.
  return r.finish(Bench{.mb = r.opt_u64("mb"), .iterations = r.opt_u64("iterations"), .cols = r.opt_u64("cols"), .rows = r.opt_u64("rows")});
}

grammar::ParseResult<BenchLag> BenchLag::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  // BenchLag requires a url; the sample count is optional.
  return r.finish(BenchLag{.url = r.text("url"), .samples = r.opt_u64("samples")});
}

grammar::ParseResult<Peers> Peers::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  return r.finish(Peers{.all = r.flag("all")});
}

grammar::ParseResult<Note> Note::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  // Note requires msg; topic and from are optional.
  return r.finish(Note{.msg = r.text("msg"), .topic = r.opt_text("topic"), .from = r.opt_text("from")});
}

grammar::ParseResult<Notes> Notes::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  return r.finish(Notes{.topic = r.opt_text("topic"), .since = r.opt_u64("since")});
}

grammar::ParseResult<Handoff> Handoff::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  // Handoff reads its file through r.path, like Add's path.
  return r.finish(Handoff{.file = r.path("file"), .tab = r.text("tab")});
}

grammar::ParseResult<Peek> Peek::read(grammar::Matches& m) {
  grammar::FieldReader r(m);
  // Peek's line count is optional, and raw is a flag.
  return r.finish(Peek{.tab = r.text("tab"), .lines = r.opt_u64("lines"), .raw = r.flag("raw")});
}

}  // namespace commands

namespace {

// Error texts. The unknown-name message is prefix + name + suffix, so "foo" gives "the subcommand
// 'foo' wasn't recognized".
constexpr const char* kMissingSubcommand = "a subcommand is required but one was not provided";
constexpr const char* kUnknownSubcommandPrefix = "the subcommand '";
constexpr const char* kUnknownSubcommandSuffix = "' wasn't recognized";

// Expands to one kName per alternative in index order, so the array is indexed the same way as
// CommandVariant.
template <std::size_t... I>
constexpr auto names_of(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{std::variant_alternative_t<I, CommandVariant>::kName...};
}

constexpr auto kNames = names_of(std::make_index_sequence<std::variant_size_v<CommandVariant>>{});
// Pins the variant to 61 alternatives. Adding or removing one stops compilation until this count
// is changed.
static_assert(kNames.size() == 61);

template <std::size_t I = 0>
grammar::ParseResult<Command> read_variant(std::size_t index, grammar::Matches& m) {
  if constexpr (I < std::variant_size_v<CommandVariant>) {
    if (index == I) {
      using V = std::variant_alternative_t<I, CommandVariant>;
      auto r = V::read(m);
      if (!r) return std::move(r.error());
      return Command{CommandVariant(std::in_place_index<I>, std::move(r).value())};
    }
    return read_variant<I + 1>(index, m);
  } else {
    (void)m;
    // Reached only when index is at least the variant size. from_arg_matches passes indices of
    // kNames, whose size equals the variant size.
    return grammar::ParseError(grammar::ErrorKind::InvalidSubcommand, "index out of range");
  }
}

}  // namespace

// Indexes kNames by the active alternative's index.
std::string_view Command::name() const { return kNames[value.index()]; }

// Linear scan over kNames; a name matches only exactly, with no case folding.
bool Command::has_subcommand(std::string_view name) {
  for (auto n : kNames)
    if (n == name) return true;
  return false;
}

// A missing name or missing sub-matches gives MissingSubcommand, and an unknown name gives
// InvalidSubcommand. If two alternatives shared a kName, the lower index would win.
grammar::ParseResult<Command> Command::from_arg_matches(grammar::Matches& top) {
  const std::string* name = top.subcommand_name();
  grammar::Matches* sub = top.subcommand_matches();
  if (!name || !sub) return grammar::ParseError(grammar::ErrorKind::MissingSubcommand, kMissingSubcommand);
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == *name) return read_variant(i, *sub);
  return grammar::ParseError(grammar::ErrorKind::InvalidSubcommand,
                             kUnknownSubcommandPrefix + *name + kUnknownSubcommandSuffix);
}

}  // namespace quorvane::cli
