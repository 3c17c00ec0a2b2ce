#include "cli/remote/attach.h"

#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include "cli/client_io.h"
#include "cli/remote/select.h"
#include "lib/debug_quote.h"
#include "lib/process_flags.h"
#include "lib/sys_error.h"
#include "remote/cert_fingerprint.h"

namespace quorvane::cli::remote {

namespace ev = quorvane::remote::remote_event;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kAttachPrefix = "quorvane remote attach: ";
constexpr std::string_view kRawPrefix = "\r\nquorvane remote attach: ";
constexpr std::string_view kConnecting1 = "Connecting to ";
constexpr std::string_view kConnecting2 = "\xe2\x80\xa6\n";
constexpr std::string_view kNotStarted = "could not start the remote client thread";
constexpr std::string_view kAttached2 = " (#";
constexpr std::string_view kAttached3 = ", id=";
constexpr std::string_view kAttached4 = "). Ctrl-Q to detach.\n";
constexpr std::string_view kEnableRaw = "enable raw mode: ";
constexpr std::string_view kNoForwarder = "stdin forwarder unavailable: ";
constexpr std::string_view kDisconnected = "client thread disconnected";
constexpr std::string_view kStdoutFailed = "stdout: ";
constexpr std::string_view kTabClosed = "\r\n(remote tab closed)\r\n";
constexpr std::string_view kWarning = "\r\n\xe2\x9a\xa0 ";
constexpr std::string_view kDetached1 = "(detached, last_len=";
constexpr std::string_view kClearScreen = "\x1b[2J\x1b[H";
constexpr std::string_view kResetAttributes = "\x1b[0m";
constexpr std::size_t kReadBytes = 256;
constexpr auto kPause = 50ms;
constexpr int kPollMs = 50;

class StdinTerminal : public TerminalMode {
 public:
  lib::Status enter_raw() override {
    if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return lib::Error(lib::os_error_text(errno));
    termios raw = saved_;
    ::cfmakeraw(&raw);
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return lib::Error(lib::os_error_text(errno));
    return lib::Status::Ok();
  }
  void leave_raw() override { (void)::tcsetattr(STDIN_FILENO, TCSANOW, &saved_); }

 private:
  termios saved_{};
};

// Leaves raw mode and resets the drawing attributes; errors are ignored.
void restore_terminal(TerminalMode& terminal) {
  terminal.leave_raw();
  std::fflush(stdout);
  (void)lib::write_all_errno(STDOUT_FILENO, kResetAttributes);
}

std::string stdout_error_text(int err) {
  return err < 0 ? std::string(lib::kWriteZeroText) : lib::os_error_text(err);
}

}  // namespace

std::unique_ptr<TerminalMode> stdin_terminal_mode() { return std::make_unique<StdinTerminal>(); }

KeyChunk split_at_detach(std::string_view bytes) {
  const auto at = bytes.find(kDetachKey);
  if (at == std::string_view::npos) return {std::string(bytes), false};
  return {std::string(bytes.substr(0, at)), true};
}

std::string draw_output(bool reset, std::string_view bytes) {
  std::string out;
  if (reset) out = kClearScreen;
  out += bytes;
  return out;
}

void attach_stdin_forwarder(quorvane::remote::Sender<quorvane::remote::RemoteCommand> commands, std::string tab_id,
                            std::shared_ptr<std::atomic<bool>> detach, int fd) {
  char buf[kReadBytes];
  while (!detach->load()) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, kPollMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return;
    if (ready == 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // end of input or a read error: a view-only mirror
    KeyChunk chunk = split_at_detach(std::string_view(buf, static_cast<std::size_t>(n)));
    if (chunk.detach) {
      detach->exchange(true);
      if (!chunk.send.empty()) (void)commands.send(quorvane::remote::remote_command::Input{tab_id, chunk.send});
      return;
    }
    if (!commands.send(quorvane::remote::remote_command::Input{tab_id, std::move(chunk.send)})) return;
    std::this_thread::sleep_for(kPause);
  }
}

int cmd_attach(const std::string& selector, const std::string& tab_selector) {
  auto ep = match_endpoint(selector);
  if (!ep) {
    write_err(std::string(kAttachPrefix) + ep.error().message + "\n");
    return 1;
  }
  quorvane::remote::warn_if_pin_changed(*ep, write_err);
  write_err(std::string(kConnecting1) + ep->label + " (" + ep->url + ")" + std::string(kConnecting2));
  auto client = quorvane::remote::spawn_remote_client(*ep);
  if (!client) {
    write_err(std::string(kAttachPrefix) + std::string(kNotStarted) + "\n");
    return 1;
  }
  // From here on, texts that name the remote's tabs are shown with their
  // control characters escaped; only the mirrored output is written as it is.
  auto tabs = quorvane::remote::wait_first_tabs_event(client->events());
  if (!tabs) {
    write_err(std::string(kAttachPrefix) + lib::escape_controls(tabs.error().message) + "\n");
    return 1;
  }
  auto tab = quorvane::remote::match_remote_tab(*tabs, tab_selector);
  if (!tab) {
    write_err(std::string(kAttachPrefix) + lib::escape_controls(tab.error().message) + "\n");
    return 1;
  }
  write_err("Attached to " + lib::escape_controls(tab->name) + std::string(kAttached2) + std::to_string(tab->index) +
            std::string(kAttached3) + lib::escape_controls(short_tab_id(tab->id)) + std::string(kAttached4));

  auto terminal = stdin_terminal_mode();
  if (auto raw = terminal->enter_raw(); !raw) {
    write_err(std::string(kRawPrefix) + std::string(kEnableRaw) + raw.error().message + "\n");
    return 1;
  }

  auto detach = std::make_shared<std::atomic<bool>>(false);
  std::thread forwarder;
  try {
    forwarder = std::thread(attach_stdin_forwarder, client->commands(), tab->id, detach, STDIN_FILENO);
    (void)pthread_setname_np(forwarder.native_handle(), kForwarderThreadName);
  } catch (const std::system_error& e) {
    write_err(std::string(kAttachPrefix) + std::string(kNoForwarder) + e.what() + "\r\n");
  }

  std::uint64_t last_len = 0;
  std::optional<std::string> error;
  while (!detach->load()) {
    if (lib::shutdown_requested().load()) break;
    auto got = client->events().recv_for(kPause);
    if (got.closed) {
      error = std::string(kDisconnected);
      break;
    }
    if (!got.value) continue;
    if (auto* list = std::get_if<ev::Tabs>(&*got.value)) {
      const bool present = std::any_of(list->tabs.begin(), list->tabs.end(),
                                       [&](const quorvane::remote::RemoteTab& t) { return t.id == tab->id; });
      if (!present) {
        write_err(kTabClosed);
        break;
      }
    } else if (auto* out = std::get_if<ev::Output>(&*got.value)) {
      if (out->tab_id != tab->id) continue;
      std::fflush(stdout);
      last_len = out->length;
      if (const int err = lib::write_all_errno(STDOUT_FILENO, draw_output(out->reset, out->bytes)); err != 0) {
        error = std::string(kStdoutFailed) + stdout_error_text(err);
        break;
      }
    } else if (auto* err = std::get_if<ev::Error>(&*got.value)) {
      write_err(std::string(kWarning) + lib::escape_controls(err->text) + "\r\n");
    }
  }

  detach->exchange(true);
  restore_terminal(*terminal);
  if (forwarder.joinable()) forwarder.join();
  write_err(std::string(kDetached1) + std::to_string(last_len) + ")\n");
  if (error) {
    write_err(std::string(kRawPrefix) + *error + "\n");
    return 1;
  }
  return 0;
}

}  // namespace quorvane::cli::remote
