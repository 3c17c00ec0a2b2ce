// Conversion of one word by a value kind. The error is the reason shown
// after "invalid value '<word>' for '<arg>': ".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/grammar.h"
#include "cli/grammar_matches.h"
#include "lib/result.h"

namespace quorvane::cli::grammar {

// `words` is the accepted list for ValueKind::Words (ignored otherwise).
lib::Result<Value> convert_value(ValueKind kind, const std::vector<std::string>& words,
                                 const std::string& word);

}  // namespace quorvane::cli::grammar
