/*
 * Matches command-line words against a CommandDef tree. A Matcher walks the words once with a
 * shared index, keeping a chain of the commands entered and a parallel stack of their Matches.
 * level handles one command's words, dispatching long and short options, positionals and
 * subcommands. It recurses into a subcommand with a fresh Matches, which is attached to the parent
 * only after the subcommand finishes. Each level ends with finish, which checks conflicts and
 * requirements and then fills defaults; help, version and errors all come back as a ParseError
 * that stops the walk.
 */
#include "cli/grammar_parse.h"

#include <optional>

#include "cli/grammar_value.h"

namespace quorvane::cli::grammar {

namespace {

// A lone "-" is not option-like, so it is taken as an ordinary value or positional.
bool option_like(const std::string& w) { return w.size() > 1 && w[0] == '-'; }

class Matcher {
 public:
  Matcher(const std::vector<std::string>& words, std::size_t width) : words_(words), width_(width) {}

  std::optional<ParseError> run(const CommandDef& root, Matches& root_matches) {
    // Word 0 is the program name and is skipped; an empty list starts at 0 and ends at once.
    i_ = words_.empty() ? 0 : 1;
    chain_.push_back(&root);
    stack_.push_back(&root_matches);
    return level();
  }

 private:
  const CommandDef& cmd() const { return *chain_.back(); }
  Matches& matches() { return *stack_.back(); }

  // Every error carries the usage of the command being matched when it arose, named by the whole
  // chain.
  ParseError fail(ErrorKind kind, std::string message) const {
    ParseError e(kind, std::move(message));
    e.with_usage(cmd(), chain_display_name(chain_));
    return e;
  }

  ParseError help(bool long_help) const {
    return ParseError(ErrorKind::DisplayHelp, render_help(chain_, long_help, width_));
  }

  // Finds a named (non-positional) argument of the current command or a
  // global one of an ancestor; `owner` receives the Matches that hold it.
  const ArgDef* find_named(const std::string& long_name, char short_name, Matches*& owner) {
    // Searches from the current command outward, so an own argument shadows an ancestor's global
    // of the same name. Ancestors contribute only arguments marked global.
    for (std::size_t lvl = chain_.size(); lvl-- > 0;) {
      const bool own = lvl + 1 == chain_.size();
      for (const auto& a : chain_[lvl]->args) {
        if (a.is_positional() || (!own && !a.global)) continue;
        bool hit = false;
        if (short_name) {
          hit = a.short_name == short_name;
        } else {
          hit = a.long_name == long_name;
          // The long name or any hidden or visible alias matches; short lookups ignore aliases.
          for (const auto& al : a.hidden_aliases) hit = hit || al == long_name;
          for (const auto& al : a.visible_aliases) hit = hit || al == long_name;
        }
        if (hit) {
          owner = stack_[lvl];
          return &a;
        }
      }
    }
    return nullptr;
  }

  // Converts first and stores nothing on failure. Words errors list the accepted words, Text
  // failures become InvalidUtf8 with the converter's message, and other kinds report InvalidValue
  // with it. Each success appends, so Repeatable and list arguments collect values in order.
  std::optional<ParseError> store(const ArgDef& a, Matches& owner, const std::string& word) {
    auto converted = convert_value(a.value_kind, a.words, word);
    if (!converted) {
      if (a.value_kind == ValueKind::Words) {
        std::string pv;
        for (std::size_t k = 0; k < a.words.size(); ++k) pv += (k ? ", " : "") + a.words[k];
        return fail(ErrorKind::InvalidValue, "invalid value '" + word + "' for '" + arg_display(a) +
                                                 "'\n  [possible values: " + pv + "]");
      }
      if (a.value_kind == ValueKind::Text)
        return fail(ErrorKind::InvalidUtf8, converted.error().message);
      return fail(ErrorKind::InvalidValue, "invalid value '" + word + "' for '" + arg_display(a) +
                                               "': " + converted.error().message);
    }
    MatchedArg& slot = owner.slot(a.id, a.value_kind, false);
    // Marks the entry as given, which is what given() and the checks for a second occurrence read.
    slot.from_default = false;
    slot.values.push_back(std::move(converted).value());
    return std::nullopt;
  }

  std::optional<ParseError> set_flag(const ArgDef& a, Matches& owner) {
    // A repeated flag is refused even when packed: "-vv" gives GivenTwice.
    if (owner.given(a.id))
      return fail(ErrorKind::GivenTwice, "the argument '" + arg_display(a) + "' cannot be used multiple times");
    MatchedArg& slot = owner.slot(a.id, a.value_kind, true);
    slot.from_default = false;
    slot.values.assign(1, Value{true});
    return std::nullopt;
  }

  std::optional<ParseError> option_value(const ArgDef& a, Matches& owner, std::optional<std::string> attached) {
    // Only Option refuses a second occurrence; Repeatable appends each one.
    if (a.kind == ArgKind::Option && owner.given(a.id))
      return fail(ErrorKind::GivenTwice, "the argument '" + arg_display(a) + "' cannot be used multiple times");
    if (!attached) {
      // A separate value word that begins with a hyphen is read as a flag,
      // never as the value: such values must be attached.
      if (i_ < words_.size() && !option_like(words_[i_])) {
        attached = words_[i_++];
      } else {
        // Reached at the end of the words and when the next word looks like an option, e.g. "--out
        // -x".
        return fail(ErrorKind::MissingValue,
                    "a value is required for '" + arg_display(a) + "' but none was supplied");
      }
    }
    return store(a, owner, *attached);
  }

  std::optional<ParseError> long_word(const std::string& w) {
    // Splits at the first '=', so "--set=a=b" looks up "set" with value "a=b", and "--out="
    // attaches an empty value.
    std::string name = w.substr(2);
    std::optional<std::string> attached;
    if (const auto eq = name.find('='); eq != std::string::npos) {
      attached = name.substr(eq + 1);
      name.resize(eq);
    }
    Matches* owner = nullptr;
    const ArgDef* a = find_named(name, 0, owner);
    if (!a) {
      // The built-in --help and --version answer only when no declared argument has that name, and
      // never with an attached value. --version also needs a version on the current command.
      if (name == "help" && !attached) return help(true);
      if (name == "version" && !attached && !cmd().version.empty())
        return ParseError(ErrorKind::DisplayVersion, render_version(cmd()));
      return fail(ErrorKind::UnknownArgument, "unexpected argument '" + w + "' found");
    }
    if (a->kind == ArgKind::Flag) {
      if (attached)
        return fail(ErrorKind::UnexpectedValue, "unexpected value '" + *attached + "' for '" + arg_display(*a) +
                                                    "' found; no more were expected");
      return set_flag(*a, *owner);
    }
    return option_value(*a, *owner, attached);
  }

  std::optional<ParseError> short_word(const std::string& w) {
    // Each letter after '-' is looked up in turn, so "-ab" sets flags a and b. The first letter
    // that takes a value consumes the rest of the word: "-ofile" and "-o=file" both give "file".
    for (std::size_t j = 1; j < w.size(); ++j) {
      const char c = w[j];
      Matches* owner = nullptr;
      const ArgDef* a = find_named({}, c, owner);
      if (!a) {
        // The built-in -h and -V apply only when no declared argument uses the letter. Letters
        // before them in the same word have already been applied.
        if (c == 'h') return help(false);
        if (c == 'V' && !cmd().version.empty()) return ParseError(ErrorKind::DisplayVersion, render_version(cmd()));
        return fail(ErrorKind::UnknownArgument, "unexpected argument '-" + w.substr(j, 1) + "' found");
      }
      if (a->kind == ArgKind::Flag) {
        if (j + 1 < w.size() && w[j + 1] == '=')
          return fail(ErrorKind::UnexpectedValue, "unexpected value '" + w.substr(j + 2) + "' for '" +
                                                      arg_display(*a) + "' found; no more were expected");
        if (auto e = set_flag(*a, *owner)) return e;
        continue;
      }
      std::string rest = w.substr(j + 1);
      // One leading '=' is dropped. With nothing after the letter, option_value reads the value
      // from the next word.
      if (!rest.empty() && rest[0] == '=') rest.erase(0, 1);
      std::optional<std::string> attached;
      if (j + 1 < w.size()) attached = rest;
      return option_value(*a, *owner, attached);
    }
    return std::nullopt;
  }

  std::optional<ParseError> help_subcommand() {
    // Walks the words after "help" as a path of subcommand names, so "help resize" shows long help
    // for resize. With no names it shows the current command's help; all remaining words are
    // consumed.
    CommandChain target = chain_;
    while (i_ < words_.size()) {
      const std::string& name = words_[i_++];
      const CommandDef* sub = target.back()->find_subcommand(name);
      if (!sub) {
        // The error's usage line is that of the deepest command found.
        chain_ = target;
        return fail(ErrorKind::InvalidSubcommand, "unrecognized subcommand '" + name + "'");
      }
      target.push_back(sub);
    }
    return ParseError(ErrorKind::DisplayHelp, render_help(target, true, width_));
  }

  std::optional<ParseError> enter_subcommand(const CommandDef& sub) {
    auto sub_matches = std::make_unique<Matches>();
    chain_.push_back(&sub);
    stack_.push_back(sub_matches.get());
    // On error the partial sub-matches are discarded with sub_matches and the error goes up
    // unchanged.
    auto err = level();
    if (err) return err;
    chain_.pop_back();
    stack_.pop_back();
    // Attached only after the subcommand's own finish succeeds. The parent's finish then sees
    // subcommand_name set, which satisfies subcommand_required.
    matches().set_subcommand(sub.name, std::move(sub_matches));
    return std::nullopt;
  }

  std::optional<ParseError> level() {
    const CommandDef& c = cmd();
    // Checked before any word is read, so it fires only when no word is left for this command,
    // e.g. the program name alone.
    if (c.help_when_empty && i_ >= words_.size())
      return ParseError(ErrorKind::DisplayHelpOnEmpty, render_help(chain_, false, width_));

    const ArgDef* pass_list = nullptr;
    std::vector<const ArgDef*> positionals;
    for (const auto& a : c.args) {
      // A Trailing argument changes the loop below: apart from the help and global flags spelled
      // exactly, the first word opens the list.
      if (a.kind == ArgKind::Trailing) pass_list = &a;
      if (a.is_positional()) positionals.push_back(&a);
    }
    std::size_t pos = 0;
    bool dashdash = false;
    const ArgDef* open_list = nullptr;

    while (i_ < words_.size()) {
      const std::string& w = words_[i_++];
      // Once a list is open, every further word, "--" and option-like words included, is stored
      // unchanged as its value.
      if (open_list) {
        if (auto e = store(*open_list, matches(), w)) return e;
        continue;
      }
      // Only the first "--" ends option parsing; later ones are ordinary words. With a Trailing
      // argument it opens the list without being stored.
      if (!dashdash && w == "--") {
        dashdash = true;
        if (pass_list) open_list = pass_list;
        continue;
      }
      if (pass_list) {
        // Before the list begins only the help flags and the global flags
        // are recognised, spelled exactly; any other word begins the list.
        if (w == "-h" || w == "--help") return help(w == "--help");
        Matches* owner = nullptr;
        // Only the "--name" spelling of a global flag is recognised here. Short forms and
        // "--name=value" start the list instead.
        const ArgDef* g = w.rfind("--", 0) == 0 ? find_named(w.substr(2), 0, owner) : nullptr;
        if (g && g->kind == ArgKind::Flag && g->global) {
          if (auto e = set_flag(*g, *owner)) return e;
          continue;
        }
        open_list = pass_list;
        if (auto e = store(*open_list, matches(), w)) return e;
        continue;
      }
      // After "--", option-like words go to positionals.
      if (!dashdash && option_like(w)) {
        auto e = w[1] == '-' ? long_word(w) : short_word(w);
        if (e) return e;
        continue;
      }
      if (pos < positionals.size()) {
        const ArgDef* p = positionals[pos];
        if (auto e = store(*p, matches(), w)) return e;
        // A Positional moves on to the next slot. A PositionalList stays current and keeps taking
        // words, and with trailing_values it also ends option recognition.
        if (p->kind == ArgKind::Positional)
          ++pos;
        else if (p->trailing_values)
          open_list = p;
        continue;
      }
      // After "--", a word cannot name a subcommand and becomes an unknown argument.
      if (!c.subcommands.empty() && !dashdash) {
        // The word "help" is reserved whenever the command has subcommands, and is checked before
        // the declared names.
        if (w == "help") return help_subcommand();
        if (const CommandDef* sub = c.find_subcommand(w)) {
          if (auto e = enter_subcommand(*sub)) return e;
          // A subcommand takes all remaining words, so the parent stops reading and goes straight
          // to its own finish.
          break;
        }
        return fail(ErrorKind::InvalidSubcommand, "unrecognized subcommand '" + w + "'");
      }
      return fail(ErrorKind::UnknownArgument, "unexpected argument '" + w + "' found");
    }
    return finish();
  }

  bool given_any(const std::vector<std::string>& ids) {
    for (const auto& id : ids)
      if (matches().given(id)) return true;
    return false;
  }

  // Conflicts are checked before requirements, and defaults are filled last, so a default never
  // causes a conflict or satisfies required.
  std::optional<ParseError> finish() {
    const CommandDef& c = cmd();
    Matches& m = matches();
    for (const auto& a : c.args) {
      if (!m.given(a.id)) continue;
      for (const auto& other : c.args) {
        // Conflicts declared on either side count. The first clash returns, naming the
        // earlier-declared argument first.
        if (&other == &a || !m.given(other.id)) continue;
        bool clash = false;
        for (const auto& id : a.conflicts) clash = clash || id == other.id;
        for (const auto& id : other.conflicts) clash = clash || id == a.id;
        if (clash)
          return fail(ErrorKind::ArgumentConflict, "the argument '" + arg_display(a) + "' cannot be used with '" +
                                                       arg_display(other) + "'");
      }
    }
    std::string missing;
    for (const auto& a : c.args)
      if (a.required && !m.given(a.id) && !given_any(a.required_unless)) missing += "\n  " + arg_display(a);
    if (!missing.empty())
      return fail(ErrorKind::MissingRequiredArgument, "the following required arguments were not provided:" + missing);
    // Checked after the words, so a subcommand entered at this level satisfies it.
    if (c.subcommand_required && !m.subcommand_name()) {
      std::string names;
      for (const auto& s : c.subcommands) names += (names.empty() ? "" : ", ") + s.name;
      return fail(ErrorKind::MissingSubcommand, "'" + chain_display_name(chain_) +
                                                    "' requires a subcommand but one was not provided\n  [subcommands: " +
                                                    names + "]");
    }
    for (const auto& a : c.args) {
      if (m.given(a.id)) continue;
      // Every flag not given gets a false entry, so take_flag returns false rather than nullopt
      // for a declared flag.
      if (a.kind == ArgKind::Flag) {
        MatchedArg& slot = m.slot(a.id, a.value_kind, true);
        slot.from_default = true;
        slot.values.assign(1, Value{false});
      } else if (a.default_value) {
        // A default goes through the same conversion as a typed word, so a malformed default
        // surfaces as a match error.
        if (auto e = store(a, m, *a.default_value)) return e;
        // store clears from_default, so it is set again here to keep given() false for defaults.
        m.slot(a.id, a.value_kind, false).from_default = true;
      }
    }
    return std::nullopt;
  }

  // Held by reference, so the word list must outlive the Matcher; parse keeps both within one
  // call.
  const std::vector<std::string>& words_;
  std::size_t width_;
  std::size_t i_ = 0;
  CommandChain chain_;
  std::vector<Matches*> stack_;
};

}  // namespace

// The spelling of an argument in messages. Unlike the help layout, a positional shows in angle
// brackets whenever required is set, require_unless included.
std::string arg_display(const ArgDef& a) {
  switch (a.kind) {
    case ArgKind::Flag: return "--" + a.long_name;
    case ArgKind::Option:
    case ArgKind::Repeatable: return "--" + a.long_name + " <" + a.shown_value_name() + ">";
    case ArgKind::Positional: return a.required ? "<" + a.shown_value_name() + ">" : "[" + a.shown_value_name() + "]";
    case ArgKind::Trailing:
    case ArgKind::PositionalList:
      return (a.required ? "<" + a.shown_value_name() + ">" : "[" + a.shown_value_name() + "]") + "...";
  }
  return a.id;
}

ParseResult<Matches> parse(const CommandDef& root, const std::vector<std::string>& words, std::size_t wrap_width) {
  Matches m;
  Matcher matcher(words, wrap_width);
  // Help and version requests come back here as errors too; callers tell them apart with
  // is_display.
  if (auto err = matcher.run(root, m)) return std::move(*err);
  return m;
}

}  // namespace quorvane::cli::grammar
