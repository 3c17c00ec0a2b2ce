// The `ssh-agent` command (a tab's own SSH agent on or off) and the
// `share-link` command (a viewer link for a tab, built on the client).
#include "cli/client_api.h"
#include "cli/client_handlers.h"
#include "cli/share_link_host.h"
#include "cli/tab_list.h"
#include "lib/outbound_ip.h"
#include "model/json_writer.h"

namespace quorvane::cli {
namespace {

// Names passed to find_tab_or_report and write_err_line, so messages from this command are
// prefixed with "ssh-agent".
constexpr std::string_view kSshAgentName = "ssh-agent";
constexpr std::string_view kShareLinkName = "share-link";
constexpr std::string_view kSshAgentRouteSuffix = "/ssh-agent";
constexpr std::string_view kNeedsHeadless =
    "ssh-agent: per-tab ssh-agent requires the headless daemon (not the desktop GUI)\n";
constexpr std::string_view kShareLinkUsage = "usage: quorvane-headless share-link <tab-index-or-uuid> [--ro]\n";
// The link opens the whole API: said every time it is printed.
constexpr std::string_view kShareLinkWarning =
    "(uses master token — full API access for the recipient until rotated)\n";
constexpr std::string_view kLinkScheme = "http://";
// Appended after the token, so it extends the query string that begins with "?token=".
constexpr std::string_view kReadOnlyQuery = "&ro=1";
// Port used when share_link_port cannot read one from the base URL.
constexpr std::uint16_t kDefaultLinkPort = 7890;

// Builds the JSON body by hand: `enabled` is the inverse of `off`, and `key` goes through
// append_json_string when given, else it is the literal null. For example, no key with off set
// gives {"enabled":false,"key":null}.
std::string ssh_agent_body(const std::optional<std::string>& key, bool off) {
  std::string out = "{\"enabled\":";
  out += off ? "false" : "true";
  out += ",\"key\":";
  if (key) {
    model::append_json_string(out, *key);
  } else {
    out += "null";
  }
  return out + "}";
}

}  // namespace

std::uint16_t share_link_port(std::string_view base_url) {
  const std::size_t colon = base_url.rfind(':');
  if (colon == std::string_view::npos) return kDefaultLinkPort;
  std::string_view rest = base_url.substr(colon + 1);
  rest = rest.substr(0, rest.find('/'));
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return kDefaultLinkPort;
  std::uint32_t port = 0;
  for (const char c : rest) {
    if (c < '0' || c > '9') return kDefaultLinkPort;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after every digit, so a long run of digits returns early. The value never passes
    // 65535*10+9, which fits in 32 bits.
    if (port > 65535) return kDefaultLinkPort;
  }
  return static_cast<std::uint16_t>(port);
}

// Resolves the tab, posts the body to the tab's ssh-agent route through send_discarding, and then
// prints one of three confirmations: off, on with a key, or on without one. Returns 0 on success
// and 1 on any failure.
int cmd_ssh_agent(const std::string& tab, const std::optional<std::string>& key, bool off) {
  auto target = find_tab_or_report(kSshAgentName, tab);
  if (!target) return 1;
  const LocalApi* api = &target->api;
  const ResolvedTab* resolved = &target->tab;
  const std::string path = tab_id_path(resolved->id) + std::string(kSshAgentRouteSuffix);
  auto sent = api_post_json_request(*api, path).send_discarding(ssh_agent_body(key, off));
  if (!sent) {
    // A 501 from the daemon gets the fixed headless-only message. Every other failure prints the
    // error's own message.
    if (http_status_of(sent.error()) == 501) {
      write_err(kNeedsHeadless);
    } else {
      write_err_line(kSshAgentName, sent.error().message);
    }
    return 1;
  }
  const std::string index = std::to_string(resolved->index);
  if (off) {
    write_out("ssh-agent off for tab " + index + " (shell respawns)\n");
  } else if (key) {
    write_out("ssh-agent on for tab " + index + ", loading " + *key + " (shell respawns)\n");
  } else {
    write_out("ssh-agent on for tab " + index + " (shell respawns; `ssh-add` your keys in the tab)\n");
  }
  return 0;
}

// Takes one tab word and --ro/-r in any order. --help/-h prints usage and returns 0. No words, a
// second tab word or no tab word exits 2. A word starting with '-' that is not one of these flags
// is taken as the tab.
int cmd_share_link(Args args) {
  if (args.empty()) {
    write_err(kShareLinkUsage);
    return 2;
  }
  std::optional<std::string> tab;
  bool read_only = false;
  for (const std::string& word : args) {
    if (word == "--ro" || word == "-r") {
      read_only = true;
    } else if (word == "--help" || word == "-h") {
      write_err(kShareLinkUsage);
      return 0;
    } else if (!tab) {
      tab = word;
    } else {
      write_err("share-link: unexpected argument: " + word + "\n");
      return 2;
    }
  }
  if (!tab) {
    write_err(kShareLinkUsage);
    return 2;
  }
  auto target = find_tab_or_report(kShareLinkName, *tab);
  if (!target) return 1;
  const LocalApi* api = &target->api;
  const ResolvedTab* resolved = &target->tab;
  // The host follows the listener that runs, not a saved address that
  // waits for a restart.
  const std::string host = running_share_link_host(api->base_url, local_api_dir(), [] { return lib::outbound_ip(); });
  const std::string link = std::string(kLinkScheme) + host + ":" +
                           std::to_string(share_link_port(api->base_url)) + tab_id_path(resolved->id) +
                           "/view?token=" + api->token + (read_only ? std::string(kReadOnlyQuery) : std::string());
  // Only the link goes to standard output and the warning goes to standard error, so capturing
  // output yields just the link.
  write_out(link + "\n");
  write_err(kShareLinkWarning);
  return 0;
}

}  // namespace quorvane::cli
