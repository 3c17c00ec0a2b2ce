// One scan of every eligible tab: find stuck agents, gate on connectivity
// and capacity, and nudge at most one of them.
#pragma once

#include <string>
#include <string_view>

#include "cli/brain/services.h"
#include "cli/brain/state.h"
#include "lib/result.h"

namespace quorvane::cli::brain {

// Prints its own progress lines; a failure message is for the caller to
// print.
lib::Status brain_tick(BrainState& state, BrainServices& services);

// "POST input for {}: {}".
std::string brain_post_input(std::string_view tab_id, std::string_view failure);

}  // namespace quorvane::cli::brain
