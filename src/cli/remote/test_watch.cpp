// remote test (connect, show the remote's tabs once, exit) and remote watch
// (follow the remote's output for up to ten minutes).
#include <chrono>
#include <string>

#include "cli/client_io.h"
#include "cli/remote/select.h"
#include "lib/debug_quote.h"
#include "lib/process_flags.h"
#include "remote/remote_client.h"

namespace quorvane::cli::remote {

namespace {
constexpr std::string_view kTestPrefix = "quorvane remote test: ";
constexpr std::string_view kConnecting1 = "Connecting to ";
constexpr std::string_view kConnecting2 = "\xe2\x80\xa6\n";
constexpr std::string_view kNotStarted = "error: could not start the remote client thread\n";
constexpr std::string_view kInterrupted = "(interrupted)\n";
constexpr std::string_view kDisconnected = "client thread disconnected\n";
constexpr std::string_view kWarning = "\xe2\x9a\xa0 ";
constexpr std::string_view kTimedOut = "timed out before first Tabs event\n";
constexpr std::string_view kAttached = " [attached]";
constexpr std::size_t kIndexWidth = 3;
constexpr std::size_t kNameWidth = 24;
constexpr std::string_view kReconnecting = "\xe2\x9a\xa0 reconnecting\xe2\x80\xa6\n";
constexpr auto kTestDeadline = std::chrono::seconds(10);
constexpr auto kWatchDeadline = std::chrono::seconds(600);
// Each receive waits at most this long, which bounds how late an interrupt or the deadline is
// noticed.
constexpr auto kEventWait = std::chrono::milliseconds(200);

// The remote's texts are shown with their control characters escaped.
std::string tab_line(const quorvane::remote::RemoteTab& tab) {
  // Widths count characters of the escaped text; longer names are not cut, so later columns can
  // shift.
  std::string line = "  #" + pad_chars(std::to_string(tab.index), kIndexWidth) + " " +
                     pad_chars(lib::escape_controls(tab.name), kNameWidth);
  line += " cwd=";
  line += tab.cwd ? lib::escape_controls(*tab.cwd) : std::string("-");
  // An agent state is shown in brackets and wins over the kind; a kind alone shows only the
  // attached marker.
  if (tab.agent_state) {
    line += " [" + lib::escape_controls(*tab.agent_state) + "]";
  } else if (tab.agent_kind) {
    line += kAttached;
  }
  line += '\n';
  return line;
}

std::string tab_list_text(const std::vector<quorvane::remote::RemoteTab>& tabs) {
  std::string out = "Connected. " + std::to_string(tabs.size()) + " tab(s) on remote:\n";
  for (const auto& tab : tabs) out += tab_line(tab);
  return out;
}

}  // namespace

int run_test_or_watch(const std::string& selector, bool watch) {
  namespace ev = quorvane::remote::remote_event;
  auto ep = match_endpoint(selector);
  if (!ep) {
    write_err(std::string(kTestPrefix) + ep.error().message + "\n");
    return 1;
  }
  write_out(std::string(kConnecting1) + ep->label + " (" + ep->url + ")" + std::string(kConnecting2));
  auto client = quorvane::remote::spawn_remote_client(*ep);
  if (!client) {
    write_err(kNotStarted);
    return 1;
  }
  bool seen_tabs = false;
  const auto deadline = std::chrono::steady_clock::now() + (watch ? kWatchDeadline : kTestDeadline);
  while (std::chrono::steady_clock::now() < deadline) {
    // Checked once per loop, so a signal is seen within one event wait; a watch that already
    // printed tabs still exits 0 below, while a test also prints the timed-out message and exits
    // 1.
    if (lib::shutdown_requested().load()) {
      write_out(kInterrupted);
      break;
    }
    auto got = client->events().recv_for(kEventWait);
    // A closed event channel ends both modes with status 1, even a watch that has already shown
    // tabs.
    if (got.closed) {
      write_err(kDisconnected);
      return 1;
    }
    // No event arrived within the wait, so loop to recheck the interrupt flag and the deadline.
    if (!got.value) continue;
    if (auto* tabs = std::get_if<ev::Tabs>(&*got.value)) {
      // A test ends on its first Tabs event and never sets seen_tabs, so reaching the end of the
      // loop in test mode always means failure.
      if (!watch) {
        // A first poll that failed is a failed test, not an empty remote.
        if (tabs->last_error) {
          write_err(std::string(kWarning) + lib::escape_controls(tabs->last_error->first) + "\n");
          return 1;
        }
        write_out(tab_list_text(tabs->tabs));
        return 0;
      }
      // Watch prints the tab list only once; later Tabs events just report a failed poll as a
      // reconnect notice.
      if (!seen_tabs) write_out(tab_list_text(tabs->tabs));
      seen_tabs = true;
      if (tabs->last_error) write_out(kReconnecting);
    } else if (auto* out = std::get_if<ev::Output>(&*got.value)) {
      // Output events are ignored by test.
      if (watch) write_out(watch_output_line(out->tab_id, out->bytes, out->length));
    } else if (auto* err = std::get_if<ev::Error>(&*got.value)) {
      // An error event fails a test but only warns during a watch.
      write_err(std::string(kWarning) + lib::escape_controls(err->text) + "\n");
      if (!watch) return 1;
    }
  }
  // Reached on the deadline or an interrupt; only a watch that saw tabs counts as success.
  if (seen_tabs) return 0;
  write_err(kTimedOut);
  return 1;
}

}  // namespace quorvane::cli::remote
