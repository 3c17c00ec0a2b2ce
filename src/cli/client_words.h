// The word lists with which the client runner runs a command by name: the
// typed fields of a `Command` spelled again as the words that would follow
// the command name (flags and options as their long names, numbers in
// decimal, pass-through lists unchanged).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"

namespace quorvane::cli {

struct ClientWords {
  std::string name;
  std::vector<std::string> words;
};

// The name and words for the commands run through the shared dispatch
// table; nullopt for the 13 commands whose handlers take typed fields.
std::optional<ClientWords> client_words(const Command& command);

// A path's bytes as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string path_text(std::string_view bytes);

// The shortest decimal text that reads back as the same float, without
// exponent and without a trailing ".0" (14.0 -> "14", 13.5 -> "13.5").
std::string float_text(float v);

}  // namespace quorvane::cli
