/*
 * Lays out help screens, usage lines and the version line from a command's declarations.
 * render_help picks the about text and appends the usage line. It then gathers rows for commands,
 * positionals and options, including globals of ancestor commands and the built-in help and
 * version entries, and aligns all argument and option rows on one shared column. Texts are wrapped
 * through indent_block, which wraps each line at spaces and indents continuation lines under the
 * right-hand column; width 0 leaves text unwrapped.
 */
#include "cli/grammar_help.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

namespace quorvane::cli::grammar {

namespace {

constexpr const char* kUsagePrefix = "Usage: ";
constexpr const char* kCommandsHeading = "Commands:";
constexpr const char* kArgumentsHeading = "Arguments:";
constexpr const char* kOptionsHeading = "Options:";
constexpr const char* kHelpSubcommandAbout = "Print this message or the help of the given subcommand(s)";
constexpr const char* kHelpShort = "Print help";
constexpr const char* kHelpShortMore = "Print help (see more with '--help')";
constexpr const char* kHelpLongSummary = "Print help (see a summary with '-h')";
constexpr const char* kVersionHelp = "Print version";
constexpr std::size_t kIndent = 2;
constexpr std::size_t kGap = 2;

// Display width in characters: UTF-8 continuation bytes do not count.
std::size_t text_width(const std::string& s) {
  std::size_t n = 0;
  // Counts every byte not of the form 10xxxxxx, so "é" (two bytes) counts as 1; a wide character
  // still counts as 1.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// A trailing newline yields a final empty element: "a\n" gives {"a", ""}. That empty line is kept,
// so blank lines survive wrapping.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = s.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

// Wraps one line at spaces to `width` characters (0: unchanged).
std::vector<std::string> wrap_line(const std::string& line, std::size_t width) {
  // A line that already fits is returned whole.
  if (width == 0 || text_width(line) <= width) return {line};
  std::vector<std::string> out;
  std::string cur;
  std::size_t pos = 0;
  // Runs once past the last space: with no space left, sp becomes the line end and pos then
  // exceeds size, ending the loop. A single word longer than the width is never split.
  while (pos <= line.size()) {
    std::size_t sp = line.find(' ', pos);
    if (sp == std::string::npos) sp = line.size();
    const std::string word = line.substr(pos, sp - pos);
    // With width 10, "aaaa bbbb cccc" builds "aaaa bbbb" (9). Since 9+1+4 > 10, that line is
    // pushed and "cccc" starts the next.
    if (!cur.empty() && text_width(cur) + 1 + text_width(word) > width) {
      out.push_back(cur);
      cur = word;
    } else {
      cur = cur.empty() ? word : cur + " " + word;
    }
    pos = sp + 1;
  }
  out.push_back(cur);
  return out;
}

// A block of text whose first line follows text already written and whose
// further lines start at column `indent`.
std::string indent_block(const std::string& text, std::size_t indent, std::size_t width) {
  // Space left after the indent, but never under 10 columns. Width 80 with indent 30 gives 50;
  // width 35 with indent 30 gives 10.
  const std::size_t avail = width == 0 ? 0 : (width > indent + 10 ? width - indent : 10);
  std::string out;
  bool first = true;
  for (const auto& line : split_lines(text)) {
    for (const auto& piece : wrap_line(line, avail)) {
      if (!first) {
        out += '\n';
        // Empty pieces get no indent, so blank lines carry no trailing spaces.
        if (!piece.empty()) out += std::string(indent, ' ');
      }
      out += piece;
      first = false;
    }
  }
  return out;
}

std::string wrap_paragraphs(const std::string& text, std::size_t width) {
  return indent_block(text, 0, width);
}

struct Row {
  std::string left;
  std::string right;
};

std::string render_rows(const std::vector<Row>& rows, std::size_t left_width, std::size_t width) {
  std::string out;
  // Column where right-hand text starts: 2 + left_width + 2, e.g. 18 for left_width 14. The
  // padding below relies on no left being wider than left_width, and render_help passes the
  // maximum.
  const std::size_t col = kIndent + left_width + kGap;
  for (const auto& r : rows) {
    std::string line = std::string(kIndent, ' ') + r.left;
    if (!r.right.empty()) {
      line += std::string(col - kIndent - text_width(r.left), ' ');
      line += indent_block(r.right, col, width);
    }
    out += line + "\n";
  }
  return out;
}

std::string decorated_help(const ArgDef& a, bool long_help) {
  // Notes follow the help text in a fixed order: default, possible values, then visible aliases.
  // Help "Mode" with default "fast" and words {fast, slow} gives "Mode [default: fast] [possible
  // values: fast, slow]".
  std::string text = (long_help && !a.long_help.empty()) ? a.long_help : a.help;
  std::vector<std::string> notes;
  if (a.default_value) notes.push_back("[default: " + *a.default_value + "]");
  if (a.value_kind == ValueKind::Words && !a.words.empty()) {
    std::string pv = "[possible values: ";
    for (std::size_t i = 0; i < a.words.size(); ++i) pv += (i ? ", " : "") + a.words[i];
    notes.push_back(pv + "]");
  }
  if (!a.visible_aliases.empty()) {
    std::string al = "[aliases: ";
    for (std::size_t i = 0; i < a.visible_aliases.size(); ++i) al += (i ? ", --" : "--") + a.visible_aliases[i];
    notes.push_back(al + "]");
  }
  for (const auto& n : notes) text += text.empty() ? n : " " + n;
  return text;
}

// A positional that may be left out (optional, or required only unless
// another argument is given) shows in brackets.
std::string positional_token(const ArgDef& a) {
  const std::string n = a.shown_value_name();
  // Required-unless counts as optional here, since the word can be left out when the other
  // argument is given.
  const bool hard = a.required && a.required_unless.empty();
  const std::string t = hard ? "<" + n + ">" : "[" + n + "]";
  return (a.kind == ArgKind::Trailing || a.kind == ArgKind::PositionalList) ? t + "..." : t;
}

std::string option_left(const ArgDef& a) {
  // Without a short letter, four spaces keep long names aligned with the "-x, " rows.
  std::string s = a.short_name ? std::string("-") + a.short_name + ", " : std::string("    ");
  s += "--" + a.long_name;
  if (a.takes_value()) s += " <" + a.shown_value_name() + ">";
  return s;
}

// Decides whether the -h row advertises the longer --help form. Hidden arguments do not count,
// because they are never shown.
bool differs_in_long(const CommandDef& cmd) {
  if (!cmd.long_about.empty()) return true;
  for (const auto& a : cmd.args)
    if (!a.hidden && !a.long_help.empty()) return true;
  return false;
}

}  // namespace

std::size_t default_wrap_width() {
  // Output that is not a terminal is never wrapped. A terminal whose width cannot be read falls
  // back to 100 columns.
  if (!::isatty(STDOUT_FILENO)) return 0;
  struct winsize ws {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 100;
}

std::string chain_display_name(const CommandChain& chain) {
  std::string name;
  for (const CommandDef* c : chain) name += (name.empty() ? "" : " ") + c->name;
  return name;
}

std::string render_usage(const CommandDef& cmd, const std::string& display_name) {
  std::string u = std::string(kUsagePrefix) + display_name + " [OPTIONS]";
  // Only hard-required, visible named options are spelled out; all others are covered by
  // [OPTIONS].
  for (const auto& a : cmd.args)
    if (!a.is_positional() && a.required && a.required_unless.empty() && !a.hidden)
      u += " --" + a.long_name + (a.takes_value() ? " <" + a.shown_value_name() + ">" : "");
  for (const auto& a : cmd.args)
    if (a.is_positional() && !a.hidden) u += " " + positional_token(a);
  if (!cmd.subcommands.empty()) u += cmd.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return u;
}

std::string render_version(const CommandDef& root) { return root.name + " " + root.version + "\n"; }

std::string render_help(const CommandChain& chain, bool long_help, std::size_t width) {
  const CommandDef& cmd = *chain.back();
  std::string out;
  // Long help prefers long_about when one is set; otherwise both levels show about.
  const std::string& intro = (long_help && !cmd.long_about.empty()) ? cmd.long_about : cmd.about;
  if (!intro.empty()) out += wrap_paragraphs(intro, width) + "\n\n";
  out += render_usage(cmd, chain_display_name(chain)) + "\n";

  if (!cmd.subcommands.empty()) {
    std::vector<Row> rows;
    for (const auto& s : cmd.subcommands) rows.push_back({s.name, s.about});
    // The built-in help entry is listed after the declared subcommands. The matcher recognises
    // that word itself, not find_subcommand.
    rows.push_back({"help", kHelpSubcommandAbout});
    std::size_t w = 0;
    for (const auto& r : rows) w = std::max(w, text_width(r.left));
    out += std::string("\n") + kCommandsHeading + "\n" + render_rows(rows, w, width);
  }

  std::vector<Row> positionals, options;
  for (const auto& a : cmd.args) {
    if (a.hidden) continue;
    if (a.is_positional())
      positionals.push_back({positional_token(a), decorated_help(a, long_help)});
    else
      options.push_back({option_left(a), decorated_help(a, long_help)});
  }
  // Globals of every ancestor (all chain entries but the last) are listed among this command's
  // options, after its own.
  for (std::size_t i = 0; i + 1 < chain.size(); ++i)
    for (const auto& a : chain[i]->args)
      if (a.global && !a.hidden) options.push_back({option_left(a), decorated_help(a, long_help)});
  const bool more = differs_in_long(cmd);
  // With no long-only texts the plain text is shown; otherwise the row points to the other help
  // level.
  options.push_back({"-h, --help", more ? (long_help ? kHelpLongSummary : kHelpShortMore) : kHelpShort});
  if (!cmd.version.empty()) options.push_back({"-V, --version", kVersionHelp});

  // One width covers positionals and options, so both sections align to the same column.
  std::size_t w = 0;
  for (const auto& r : positionals) w = std::max(w, text_width(r.left));
  for (const auto& r : options) w = std::max(w, text_width(r.left));
  if (!positionals.empty())
    out += std::string("\n") + kArgumentsHeading + "\n" + render_rows(positionals, w, width);
  out += std::string("\n") + kOptionsHeading + "\n" + render_rows(options, w, width);
  if (!cmd.after_help.empty()) out += "\n" + wrap_paragraphs(cmd.after_help, width) + "\n";
  return out;
}

}  // namespace quorvane::cli::grammar
