// tabs.json as the tab persistence hands it out. A write that fails stays
// pending: the next save step hands out the tab list again (as it then
// stands) until a write lands, and the final save writes it once more. The
// first failure of a run is logged with its cause, and the write that ends
// the run says so.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/state_file.h"
#include "lib/state_fs.h"
#include "lib/state_writer.h"

namespace quorvane::headless {

inline constexpr std::string_view kTabsJsonRetriedFormat =
    "state file {} was not written ({} failed); it will be retried: {}";
inline constexpr std::string_view kTabsJsonWrittenLaterFormat = "state file {} was written after an earlier failure";
// The final save failed too (the file, the step, the cause).
inline constexpr std::string_view kTabsJsonLostFormat =
    "state file {} was not written ({} failed) before the daemon stopped: {}";

class TabsJsonSave {
 public:
  explicit TabsJsonSave(lib::StateFs& fs = lib::real_state_fs());

  // Whether the last write failed and no other write is waiting to run, so
  // the step must hand the text out again even when it did not change.
  bool retry_due() const;

  // Hands the write of `text` to `writer` (a gone writer drops it; the
  // text stays pending if the last write failed).
  void queue(lib::StateWriterSender& writer, const std::filesystem::path& home_local_root, std::string text);

  // The final save's write, on the calling thread.
  void write_now(const std::filesystem::path& home_local_root, std::string_view text);

  // A write on the calling thread that is not the last (the list written
  // with a pass's moves of tab files): whether it reached its name.
  bool write_here(const std::filesystem::path& home_local_root, std::string_view text);

  // A write that could not begin (what had to be written before the list
  // failed): counts and is logged as a failed write of the list.
  void refused(const std::filesystem::path& home_local_root, const lib::StateWriteFailure& failure, bool final);

 private:
  struct Shared {
    explicit Shared(lib::StateFs& f) : fs(f) {}
    lib::StateFs& fs;
    mutable std::mutex mu;
    bool failed = false;        // the last write that ran failed
    std::size_t in_flight = 0;  // handed out, not yet run
  };
  // One write; logs the first failure of a run and the write that ends it.
  static bool write(Shared& shared, const std::filesystem::path& home_local_root, std::string_view text, bool final);
  // Keeps and logs the outcome of one write, as above.
  static bool note(Shared& shared, const std::filesystem::path& home_local_root,
                   const std::optional<lib::StateWriteFailure>& failed, bool final);

  std::shared_ptr<Shared> shared_;
};

}  // namespace quorvane::headless
