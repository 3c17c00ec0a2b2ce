// How long a tab's folder may keep the daemon's work on it waiting, and what
// that means for a client waiting for a tab it asked for.
#pragma once

#include <chrono>

namespace quorvane::lib {

// How long a tab's folder may take to answer a look before it counts as not
// answering, wherever the daemon looks into one.
inline constexpr std::chrono::milliseconds kFolderAnswerBound{2000};

// What a tab's creation may take beyond its folders' bounds: its start, and
// the daemon's passes on a loaded machine.
inline constexpr std::chrono::milliseconds kTabCreationMargin{9000};

// How long a client waits for a tab it asked for to be listed before it
// takes the creation as dropped. A creation waits behind the ones asked
// before it for one bound at most, its own folder's look takes one, and a
// folder that is no directory gives way to the inherited one, looked into
// for one more.
inline constexpr std::chrono::milliseconds kTabCreationWait = 3 * kFolderAnswerBound + kTabCreationMargin;

}  // namespace quorvane::lib
