/*
 * Implements the `peek`, `peers` and `handoff` commands against the local daemon's API. Each
 * command finds the API, then fetches the tab list through fetch_local_tabs, which decodes every
 * JSON entry with tab_view_from_value. peek and handoff then pick one tab with resolve_peer_tab.
 * peek fetches that tab's output with a size cap, rejects text that is not UTF-8, strips control
 * sequences unless --raw is given, and keeps the last lines with peek_render. handoff builds the
 * target path <cwd>/inbox/<name>, opens the folders without following links, and copy_into writes
 * a temporary file that is then renamed over the target. Argument errors return 2 and failures
 * return 1.
 */
#include "cli/board_peers_peek_handoff.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cli/client_handlers.h"
#include "cli/tab_list.h"
#include "lib/debug_quote.h"
#include "lib/durable_write.h"
#include "lib/paths.h"
#include "lib/sys_error.h"
#include "lib/unique_fd.h"
#include "lib/utf8.h"
#include "lib/whole_number.h"
#include "term_export/strip_ansi.h"

namespace quorvane::cli {

namespace {

constexpr std::string_view kLinesFlag = "--lines";
constexpr std::string_view kRawFlag = "--raw";
constexpr std::string_view kHandoffTempStem = "handoff";
constexpr int kTempAttempts = 8;

std::string wrong_type(std::string_view key) { return fmt::format("invalid type for `{}`", key); }

// Reads an optional text member: a string, or null / absent for none.
bool read_opt_text(const model::JsonValue& v, std::string_view key, std::optional<std::string>& out) {
  const auto it = v.find(std::string(key));
  if (it == v.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// With null_is_empty, a null leaves `out` untouched, which is "" for a fresh TabView. Without it,
// a null is not a string and fails: "cwd": null passes, but "id": null is reported as a wrong
// type.
bool read_text(const model::JsonValue& v, std::string_view key, std::string& out, bool null_is_empty) {
  const auto it = v.find(std::string(key));
  if (it == v.end() || (null_is_empty && it->is_null())) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Path components as the file system sees them: a leading "/" is one, empty
// and "." components are dropped.
std::vector<std::string> components(const std::string& p) {
  std::vector<std::string> out;
  if (p.starts_with('/')) out.emplace_back("/");
  std::size_t start = 0;
  // The `<=` lets the text after the last slash be read. The loop stops once start has passed the
  // end. Tracing "/a//b/" gives "/", "a", "b", and ".." components are kept.
  while (start <= p.size()) {
    std::size_t slash = p.find('/', start);
    if (slash == std::string::npos) slash = p.size();
    std::string c = p.substr(start, slash - start);
    if (!c.empty() && c != ".") out.push_back(std::move(c));
    start = slash + 1;
  }
  return out;
}

// Opens the directory `name` under `parent` (or the absolute `name` when
// parent is AT_FDCWD), never through a symbolic link.
lib::UniqueFd open_dir_nofollow(int parent, const char* name) {
  // O_NOFOLLOW applies only to the last component of `name`.
  return lib::UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Copies `source` to `name` in the directory `dir`, giving it the source's
// permission bits. The bytes go to a fresh temporary beside the target,
// which is then renamed over it: the source may be the target itself (a file
// already in that inbox), and a failed copy leaves an existing target as it
// was. A symbolic link at the target's name is refused, never followed.
lib::Status copy_into(const std::string& source, int dir, const std::string& name) {
  lib::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return lib::Error(lib::os_error_text(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return lib::Error(lib::os_error_text(errno));
  // The mask keeps the permission bits together with the setuid, setgid and sticky bits.
  const mode_t mode = st.st_mode & 07777;
  struct stat at {};
  // This check does not follow links. If fstatat fails, for example because no target exists yet,
  // the copy goes ahead.
  if (::fstatat(dir, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(at.st_mode)) {
    return lib::Error(lib::os_error_text(ELOOP));
  }
  std::string temp;
  lib::UniqueFd out;
  // Up to kTempAttempts names are tried. Only EEXIST leads to another try; any other open error
  // returns at once. If every name collides, the result is an EEXIST error.
  for (int attempt = 0; attempt < kTempAttempts && !out; ++attempt) {
    // A short name of its own, so a target name near the length limit still
    // has room for its temporary.
    temp = lib::unique_temp_name(kHandoffTempStem);
    out.reset(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out && errno != EEXIST) return lib::Error(lib::os_error_text(errno));
  }
  if (!out) return lib::Error(lib::os_error_text(EEXIST));
  // This closes and unlinks the temporary file, so a failed step leaves no stray file and leaves
  // any existing target unchanged.
  const auto abandon = [&](lib::Error e) {
    out.reset();
    ::unlinkat(dir, temp.c_str(), 0);
    return lib::Status(std::move(e));
  };
  // The mode passed to openat is reduced by the umask. fchmod then sets the source's bits in full.
  if (::fchmod(out.get(), mode) != 0) return abandon(lib::Error(lib::os_error_text(errno)));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A read interrupted by a signal is simply retried.
      if (errno == EINTR) continue;
      return abandon(lib::Error(lib::os_error_text(errno)));
    }
    if (lib::Status s = lib::write_fully(out.get(), std::string_view(buf, static_cast<std::size_t>(n))); !s.ok()) {
      return abandon(s.error());
    }
  }
  // The result of close is checked before the rename, so an error reported at close still abandons
  // the copy. release() hands over the descriptor so UniqueFd does not close it a second time.
  if (::close(out.release()) != 0) return abandon(lib::Error(lib::os_error_text(errno)));
  // Within one directory, renameat replaces an existing target in a single step.
  if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) return abandon(lib::Error(lib::os_error_text(errno)));
  return lib::Status::Ok();
}

}  // namespace

lib::Result<TabView> tab_view_from_value(const model::JsonValue& v) {
  if (!v.is_object()) return lib::Error("invalid type: expected a tab object");
  TabView t;
  // index is optional, but when present it must be an unsigned JSON number. A negative or
  // fractional value is reported as a wrong type.
  if (const auto it = v.find("index"); it != v.end()) {
    if (!it->is_number_unsigned()) return lib::Error(wrong_type("index"));
    t.index = it->get<std::uint64_t>();
  }
  // id and name accept only strings, so a null there fails. cwd treats null as "".
  if (!read_text(v, "id", t.id, false)) return lib::Error(wrong_type("id"));
  if (!read_text(v, "name", t.name, false)) return lib::Error(wrong_type("name"));
  if (!read_text(v, "cwd", t.cwd, true)) return lib::Error(wrong_type("cwd"));
  if (!read_opt_text(v, "agent_state", t.agent_state)) return lib::Error(wrong_type("agent_state"));
  if (!read_opt_text(v, "agent_kind", t.agent_kind)) return lib::Error(wrong_type("agent_kind"));
  if (!read_opt_text(v, "agent_session_id", t.agent_session_id)) return lib::Error(wrong_type("agent_session_id"));
  if (!read_opt_text(v, "context", t.context)) return lib::Error(wrong_type("context"));
  if (const auto it = v.find("locked"); it != v.end()) {
    if (!it->is_boolean()) return lib::Error(wrong_type("locked"));
    t.locked = it->get<bool>();
  }
  return t;
}

lib::Result<std::vector<TabView>> fetch_local_tabs(const LocalApi& api) {
  auto list = fetch_tab_list(api);
  if (!list.ok()) return list.error();
  std::vector<TabView> out;
  out.reserve(list->size());
  for (const model::JsonValue& element : list.value()) {
    auto t = tab_view_from_value(element);
    // The first entry that cannot be read fails the whole list, so no partial list is returned.
    if (!t.ok()) return lib::Error(fmt::format(fmt::runtime(kParseTab), t.error().message));
    out.push_back(std::move(t).value());
  }
  return out;
}

lib::Result<TabView> resolve_peer_tab(const std::vector<TabView>& tabs, std::string_view key) {
  std::vector<const TabView*> named;
  for (const TabView& t : tabs) {
    if (t.name == key) named.push_back(&t);
  }
  // Names are tried first: a single tab with the name wins, even when the key is also a valid
  // index or id.
  if (named.size() == 1) return *named[0];
  // A repeated name is an error, with no fallback to index or id. Two tabs named "build" at
  // indexes 1 and 4 give "2 tabs named build (indexes 1, 4); address by index".
  if (named.size() > 1) {
    std::string indexes;
    for (const TabView* t : named) indexes += (indexes.empty() ? "" : ", ") + std::to_string(t->index);
    return lib::Error(fmt::format(fmt::runtime(kTabsNamed), named.size(), key, indexes));
  }
  // Only when no tab has that name is the key read as a whole number for index matching. Failing
  // that, it is compared with tab ids.
  if (const auto n = lib::parse_whole_number(key)) {
    for (const TabView& t : tabs) {
      if (t.index == *n) return t;
    }
  }
  for (const TabView& t : tabs) {
    if (t.id == key) return t;
  }
  return lib::Error(fmt::format(fmt::runtime(kNoTabMatches), key));
}

std::string peek_render(std::string_view text, std::uint64_t lines) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::vector<std::string_view> all;
  while (true) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl == std::string_view::npos) {
      all.push_back(line);
      break;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    all.push_back(line);
    text.remove_prefix(nl + 1);
  }
  // keep is the smaller of `lines` and the number of lines. With five lines a..e and lines=2, the
  // loop starts at i=3 and yields "d\ne". With lines=0 the result is "", and empty text gives one
  // empty line.
  const std::size_t keep = lines < all.size() ? static_cast<std::size_t>(lines) : all.size();
  std::string out;
  for (std::size_t i = all.size() - keep; i < all.size(); ++i) {
    if (i != all.size() - keep) out += '\n';
    out += all[i];
  }
  return out;
}

std::vector<TabView> peers_filter(const std::vector<TabView>& tabs, bool all) {
  std::vector<TabView> out;
  for (const TabView& t : tabs) {
    // agent_kind is an optional, so a tab with no kind never matches "claude".
    if (all || t.agent_kind == kClaudeKind) out.push_back(t);
  }
  return out;
}

std::string format_peer_line(const TabView& t) {
  std::string line = "[" + std::to_string(t.index) + "] " + lib::escape_controls(t.name);
  if (t.locked) line += " \U0001F512";
  line += " \u00b7 ";
  // A state that is absent or empty is shown as "idle".
  line += t.agent_state && !t.agent_state->empty() ? lib::escape_controls(*t.agent_state) : std::string("idle");
  line += " \u00b7 " + lib::escape_controls(t.cwd);
  if (t.context && !t.context->empty()) line += " \u2014 " + lib::escape_controls(*t.context);
  return line;
}

lib::Result<std::filesystem::path> handoff_target_name(const std::string& cwd, const std::string& source) {
  const std::vector<std::string> parts = components(source);
  // A final "/" means the source is the root and ".." names no file. Both are refused. "."
  // components are already gone, so "dir/." resolves to "dir". "a/b.txt" gives <cwd>/inbox/b.txt.
  if (parts.empty() || parts.back() == "/" || parts.back() == "..") {
    return lib::Error(fmt::format(fmt::runtime(kNoFileName), source));
  }
  return std::filesystem::path(cwd) / kInboxDir / parts.back();
}

int cmd_peek(const std::string& key, std::uint64_t lines, bool raw) {
  auto local = discover_local_api();
  if (!local.ok()) {
    write_err_line("peek", local.error().message);
    return 1;
  }
  auto tabs = fetch_local_tabs(local.value());
  if (!tabs.ok()) {
    write_err_line("peek", tabs.error().message);
    return 1;
  }
  auto tab = resolve_peer_tab(tabs.value(), key);
  if (!tab.ok()) {
    write_err_line("peek", tab.error().message);
    return 1;
  }
  // max_body caps the reply at kPeekMaxBytes.
  auto reply = api_get(local.value(), tab_id_path(tab->id) + "/output").max_body(kPeekMaxBytes).send();
  // A body that is not valid UTF-8 is turned into an error, so it is reported the same way as a
  // failed read.
  if (reply.ok() && !lib::is_valid_utf8(reply->body)) reply = lib::Error(std::string(kNotUtf8Text));
  if (!reply.ok()) {
    write_err(fmt::format(fmt::runtime(kPeekRead), lib::escape_controls(tab->name), reply.error().message));
    return 1;
  }
  // With --raw the body is moved out unchanged. Otherwise strip_controls produces a new string.
  const std::string text = raw ? std::move(reply->body) : term_export::strip_controls(reply->body);
  write_out(peek_render(text, lines) + "\n");
  return 0;
}

int parse_peek_args(Args args) {
  if (args.empty()) {
    write_err(kPeekUsage);
    return 2;
  }
  std::optional<std::string> tab;
  std::uint64_t lines = kPeekDefaultLines;
  bool raw = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    // Flags may appear anywhere. The first other word is the tab, later words are ignored, and
    // repeated --lines keep the last value.
    if (w == kRawFlag) {
      raw = true;
    } else if (w == kLinesFlag) {
      if (i + 1 >= args.size()) {
        write_err(kPeekLinesNeedsValue);
        return 2;
      }
      const auto n = lib::parse_whole_number(args[++i]);
      if (!n) {
        write_err(kPeekLinesNotNumber);
        return 2;
      }
      lines = *n;
    } else if (!tab) {
      tab = w;
    }
  }
  if (!tab) {
    write_err(kPeekUsage);
    return 2;
  }
  return cmd_peek(*tab, lines, raw);
}

int cmd_peers(bool all) {
  auto local = discover_local_api();
  if (!local.ok()) {
    write_err_line("peers", local.error().message);
    return 1;
  }
  auto tabs = fetch_local_tabs(local.value());
  if (!tabs.ok()) {
    write_err_line("peers", tabs.error().message);
    return 1;
  }
  const std::vector<TabView> shown = peers_filter(tabs.value(), all);
  if (shown.empty()) {
    // The empty message names what was filtered: any tab with --all, otherwise Claude tabs.
    write_out(all ? kNoTabs : kNoClaudeTabs);
    return 0;
  }
  std::string out;
  for (const TabView& t : shown) out += format_peer_line(t) + "\n";
  write_out(out);
  return 0;
}

int cmd_handoff(const std::string& source, const std::string& key) {
  struct stat st {};
  // stat follows links, so a link to a regular file is accepted. Whether the file can be read is
  // found out only when copy_into opens it.
  if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    write_err(fmt::format(fmt::runtime(kNotReadableFile), source));
    return 1;
  }
  auto local = discover_local_api();
  if (!local.ok()) {
    write_err_line("handoff", local.error().message);
    return 1;
  }
  auto tabs = fetch_local_tabs(local.value());
  if (!tabs.ok()) {
    write_err_line("handoff", tabs.error().message);
    return 1;
  }
  auto tab = resolve_peer_tab(tabs.value(), key);
  if (!tab.ok()) {
    write_err_line("handoff", tab.error().message);
    return 1;
  }
  // A cwd that was absent or null reads as "", which leaves no folder to hold an inbox.
  if (tab->cwd.empty()) {
    write_err(fmt::format(fmt::runtime(kNoCwd), lib::debug_quote(tab->name)));
    return 1;
  }
  auto target = handoff_target_name(tab->cwd, source);
  if (!target.ok()) {
    write_err_line("handoff", target.error().message);
    return 1;
  }
  // The tab's folder and its inbox are opened without following a link at
  // their last step, and so is the target, so nothing is written outside
  // the folder through a planted link.
  const std::filesystem::path inbox = target->parent_path();
  // The folder and the name are the tab's, which another host may have
  // chosen: printed with their control characters escaped.
  const std::string shown_target = lib::escape_controls(target->string());
  auto mkdir_failed = [&](int err) {
    write_err(fmt::format(fmt::runtime(kMkdirFailed), lib::escape_controls(inbox.string()), lib::os_error_text(err)));
    return 1;
  };
  lib::UniqueFd cwd_fd = open_dir_nofollow(AT_FDCWD, tab->cwd.c_str());
  // Only a missing folder leads to create_dirs. Its result is ignored because the second open
  // reports any failure through errno.
  if (!cwd_fd && errno == ENOENT) {
    (void)lib::create_dirs(tab->cwd);
    cwd_fd = open_dir_nofollow(AT_FDCWD, tab->cwd.c_str());
  }
  if (!cwd_fd) return mkdir_failed(errno);
  // EEXIST is accepted here. The open that follows uses O_DIRECTORY and O_NOFOLLOW, so it fails if
  // the name is a file or a link.
  if (::mkdirat(cwd_fd.get(), std::string(kInboxDir).c_str(), 0777) != 0 && errno != EEXIST) {
    return mkdir_failed(errno);
  }
  lib::UniqueFd inbox_fd = open_dir_nofollow(cwd_fd.get(), std::string(kInboxDir).c_str());
  if (!inbox_fd) return mkdir_failed(errno);
  // Only the file name is passed, resolved against the inbox descriptor that was opened safely,
  // never the full path.
  if (lib::Status s = copy_into(source, inbox_fd.get(), target->filename().string()); !s.ok()) {
    write_err(fmt::format(fmt::runtime(kCopyFailed), shown_target, s.error().message));
    return 1;
  }
  write_out(fmt::format(fmt::runtime(kHanded), source, shown_target, lib::escape_controls(tab->name)));
  return 0;
}

int handoff_entry(Args args) {
  // Words after the first two are ignored.
  if (args.size() < 2) {
    write_err(kHandoffUsage);
    return 2;
  }
  return cmd_handoff(args[0], args[1]);
}

}  // namespace quorvane::cli
