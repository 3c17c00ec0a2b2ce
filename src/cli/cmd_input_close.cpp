/*
 * Implements two tab commands against the local API: input resolves a tab by index or uuid, turns
 * backslash escapes into bytes and posts them raw as that tab's input, while close resolves a tab
 * from its argument or from _TAB_ID and sends DELETE for it. Both resolve through
 * find_tab_or_report, which reports its own failure, so the commands just return 1 there. Both
 * address the tab by its resolved index, not the key as typed. Usage mistakes exit 2 and failed
 * requests exit 1.
 */
#include "cli/cmd_input_close.h"

#include <cstdlib>

#include "cli/client_api.h"
#include "cli/tab_list.h"
#include "lib/text.h"
#include "lib/utf8.h"

namespace quorvane::cli {

namespace {

constexpr std::string_view kInputName = "input";
constexpr std::string_view kCloseName = "close";
constexpr std::string_view kInputUsage =
    "usage: quorvane-headless input <tab-index-or-uuid> <text>\n"
    "  newline NOT appended — pass \\n explicitly to run a command\n";
constexpr std::string_view kCloseUsage =
    "usage: quorvane close <tab-name|index|uuid>\n"
    "  with no argument, closes the current tab ($_TAB_ID) — but it is unset here\n";
constexpr std::string_view kOctetStream = "application/octet-stream";

}  // namespace

std::string unescape_input(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    // A lone trailing backslash is kept, so "ab\" stays "ab\"; the break ends the loop because no
    // byte follows it.
    if (i + 1 == text.size()) {
      out.push_back('\\');
      break;
    }
    // The pre-increment consumes the escape letter, so the loop's own ++i moves past it: "a\nb"
    // becomes a, newline, b, which is 3 bytes.
    const char next = text[++i];
    switch (next) {
      case '\\': out.push_back('\\'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      // Unknown escapes keep both bytes, so "\x" stays two characters.
      default:
        // A multi-byte character's remaining bytes follow as plain bytes.
        out.push_back('\\');
        out.push_back(next);
        break;
    }
  }
  return out;
}

int cmd_input(Args args) {
  if (args.size() < 2) {
    write_err(kInputUsage);
    return 2;
  }
  auto target = find_tab_or_report(kInputName, args[0]);
  if (!target) return 1;
  const LocalApi* api = &target->api;
  const ResolvedTab* tab = &target->tab;
  // The reported count is taken after unescaping: "ls\n" typed as 4 characters sends 3 bytes.
  const std::string bytes = unescape_input(args[1]);
  auto sent = api_request(*api, "POST", tab_index_path(tab->index) + "/input", kOctetStream).send_discarding(bytes);
  if (!sent) {
    write_err_line(kInputName, sent.error().message);
    return 1;
  }
  write_out("sent " + std::to_string(bytes.size()) + " bytes to tab " + std::to_string(tab->index) + "\n");
  return 0;
}

int cmd_close(Args args) {
  std::optional<std::string> key;
  if (!args.empty()) {
    key = args[0];
  } else if (const char* env = std::getenv(kTabIdEnv); env != nullptr && lib::is_valid_utf8(env)) {
    key = env;
  }
  std::string trimmed;
  // Trimming applies only to valid UTF-8; other bytes go on untouched. A whitespace-only key trims
  // to empty and gets the usage text with exit 2.
  if (key && lib::is_valid_utf8(*key)) trimmed = std::string(lib::trim_ws(*key));
  else if (key) trimmed = *key;
  if (trimmed.empty()) {
    write_err(kCloseUsage);
    return 2;
  }
  auto target = find_tab_or_report(kCloseName, trimmed);
  if (!target) return 1;
  const LocalApi* api = &target->api;
  const ResolvedTab* tab = &target->tab;
  // The route uses the resolved index, so a tab given by name or uuid is deleted as /tabs/<index>.
  const std::string path = tab_index_path(tab->index);
  auto done = api_request(*api, "DELETE", path).send_discarding();
  if (!done) {
    write_err_line(kCloseName, "DELETE " + path + ": " + done.error().message);
    return 1;
  }
  write_out("closed tab " + std::to_string(tab->index) + "\n");
  return 0;
}

}  // namespace quorvane::cli
