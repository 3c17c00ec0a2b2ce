/*
 * Runs the brain watchdog command: parses the words into a BrainCli, builds the real services and
 * a crash log path under the state directory, then hands both to run_brain. run_brain prints the
 * title and start line, then calls guarded_tick on one BrainState that persists across ticks,
 * sleeping through the services between ticks. guarded_tick turns a failed tick status into a
 * stderr line. An exception escaping a tick becomes both a crash log line and a stderr line, so
 * the loop keeps running.
 */
#include "cli/brain/command.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <exception>
#include <variant>

#include "cli/brain/tick.h"
#include "cli/brain/texts.h"
#include "cli/brain_tuning.h"
#include "cli/client_handlers.h"
#include "cli/client_io.h"
#include "lib/paths.h"
#include "lib/unique_fd.h"

namespace quorvane::cli {

namespace brain {

namespace {

template <class... A>
std::string fmt_text(std::string_view format, A&&... args) {
  // The formats are string_view constants from texts.h, so they go through fmt::runtime instead of
  // compile-time format checking.
  return fmt::format(fmt::runtime(format), std::forward<A>(args)...);
}

// One tick; a crash escaping it becomes its message.
void guarded_tick(BrainState& state, BrainServices& services, const std::filesystem::path& crash_log) {
  std::optional<std::string> crash;
  try {
    lib::Status st = brain_tick(state, services);
    if (!st) write_err(fmt_text(kTickFailed, st.error().message));
    return;
  } catch (const std::exception& e) {
    crash = e.what();
  } catch (...) {
    crash = std::string(kNoPanicText);
  }
  // crash is always set here: each catch sets it, and the non-throwing path has already returned.
  append_crash_line(crash_log, fmt_text(kCrashLogLine, *crash));
  write_err(fmt_text(kTickPanicked, *crash));
}

}  // namespace

void append_crash_line(const std::filesystem::path& crash_log, std::string_view line) {
  lib::UniqueFd fd(::open(crash_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return;
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd.get(), line.data() + done, line.size() - done);
    // A write interrupted by a signal is retried; any other error or a zero write gives up and
    // leaves whatever part was already appended.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

int run_brain(const BrainCli& args, BrainServices& services, const std::filesystem::path& crash_log) {
  write_out(kTitleSequence);
  write_out(fmt_text(kStartLine, args.interval, kSignatureCount, kFrozenSecs));
  BrainState state;
  for (;;) {
    guarded_tick(state, services, crash_log);
    if (args.once) return 0;
    services.sleep_seconds(args.interval);
  }
}

}  // namespace brain

int cmd_brain(Args args) {
  const std::vector<std::string> words(args.begin(), args.end());
  auto parsed = BrainCli::parse_words(words);
  // An int means the parse step already printed help or an error, and the int is the exit code.
  if (auto* code = std::get_if<int>(&parsed)) return *code;
  auto services = brain::real_services();
  const std::filesystem::path crash_log =
      lib::state_dir() / lib::kProductDirName / std::string(brain::kCrashLogFile);
  return brain::run_brain(std::get<BrainCli>(parsed), *services, crash_log);
}

}  // namespace quorvane::cli
