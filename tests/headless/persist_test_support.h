// Helpers of the persistence tests: a private temporary directory, a tab
// with a live terminal and output store, and output fed into both.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "headless/tab.h"
#include "pty_ring/pty_ring.h"
#include "term/processor.h"

namespace quorvane::headless::testing {

// Makes a fresh directory under the system temporary folder and deletes it, with everything in it,
// when the object goes out of scope. mkdtemp fills in the trailing XXXXXX in place, so the
// template must be a writable buffer. Removal errors go into an error_code, so the destructor
// never throws.
class TempRoot {
 public:
  TempRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-persist-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Builds a tab with a 20 by 3 terminal and a 4096-byte ring, and no child process (pid -1). The
// viewers, output end and heartbeat fields are read from the ring's own accessors.
inline Tab live_tab(const std::string& id, const std::string& name) {
  Tab t;
  t.id = daemon_state::make_shared_text(id);
  t.name = daemon_state::make_shared_text(name);
  t.share_token_rw = daemon_state::make_shared_text("");
  t.share_token_ro = daemon_state::make_shared_text("");
  t.child_pid = -1;
  t.terminal = std::make_shared<term::SharedTerminal>(20, 3);
  t.ring = pty_ring::make_shared_ring(4096);
  t.viewers = t.ring->viewers();
  t.output_end = t.ring->output_end();
  t.heartbeat_ms = t.ring->heartbeat_ms();
  return t;
}

// Feeds the same bytes to the terminal and to the ring, each inside its own with() call. A new
// Processor is made on every call, so no parser state is kept from one call to the next.
inline void output(Tab& t, std::string_view bytes) {
  t.terminal->with([&](term::Terminal& term) {
    term::Processor p;
    p.advance(term, bytes);
  });
  t.ring->with([&](pty_ring::PtyRing& r) {
    pty_ring::pty_ring_push(r, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                            bytes.size()));
  });
}

}  // namespace quorvane::headless::testing
