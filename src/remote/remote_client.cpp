/*
 * Runs the per-endpoint client thread and its helpers. remote_sidecar_loop owns one PinnedClient,
 * the last tab list and the output position of each tab. Each pass drains waiting commands, polls
 * /tabs when due and fetches every tab's output when due, then blocks on the command channel until
 * the next deadline, at most 100 ms. spawn_remote_client moves one end of each channel into the
 * thread and hands the other ends to RemoteClient, whose destructor sends Shutdown and joins.
 * resolve_remote_tab_index starts a client only to read the first tab list.
 */
#include "remote/remote_client.h"

#include <pthread.h>

#include <algorithm>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "lib/log.h"
#include "lib/process_flags.h"
#include "model/json_writer.h"
#include "remote/remote_request.h"

namespace quorvane::remote {

namespace {

constexpr std::string_view kTabsPath = "/tabs";
constexpr std::string_view kGetTabsFailed = "GET /tabs: ";
constexpr std::string_view kGetOutputFailed = "GET /output: ";
constexpr std::string_view kReadBodyFailed = "read body: ";
constexpr std::string_view kNoTabWithId = "no tab with id=";
constexpr std::string_view kPostInput = "POST /input: ";
constexpr std::string_view kPostActivate = "POST /activate: ";
constexpr std::string_view kPostRename = "POST /rename: ";
constexpr std::string_view kDeleteTabs = "DELETE /tabs: ";
constexpr std::string_view kOctetStream = "Content-Type: application/octet-stream";
constexpr std::string_view kJsonType = "Content-Type: application/json";
constexpr std::string_view kTimedOut = "timed out waiting for /tabs";
constexpr std::string_view kInterrupted = "interrupted";
constexpr std::string_view kDisconnected = "client thread disconnected";
constexpr std::string_view kNotStarted = "could not start the remote client thread";
constexpr std::string_view kNoActiveTab = "remote has no active tab; pass --tab <name|#idx>";
constexpr std::size_t kThreadNameMax = 15;

constexpr auto kTabsInterval = std::chrono::seconds(1);
constexpr auto kOutputInterval = std::chrono::milliseconds(250);
constexpr auto kMaxCommandWait = std::chrono::milliseconds(100);
constexpr auto kFirstTabsWait = std::chrono::seconds(5);
constexpr auto kEventPoll = std::chrono::milliseconds(200);

// How far this side has read a tab's output: the length and crc from the last Output reply's
// headers. Both zero means nothing has been fetched yet, so the next request asks for everything.
struct OutputState {
  std::uint64_t since = 0;
  std::uint32_t crc = 0;
};

// Every sidecar request uses the thread timeout and the sidecar user agent. The endpoint's auth
// headers come first, and any lines the caller adds afterwards follow them.
RemoteRequest request(const model::RemoteEndpoint& ep, std::string method, std::string path) {
  RemoteRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.timeout = kThreadRequestTimeout;
  r.user_agent = std::string(kSidecarUserAgent);
  return with_remote_headers(ep, std::move(r));
}

// For example, index 3 gives "/tabs/3". Requests address tabs by index, while commands name them
// by id.
std::string tab_path(std::uint64_t index) { return std::string(kTabsPath) + "/" + std::to_string(index); }

lib::Result<std::vector<RemoteTab>> poll_tabs(PinnedClient& http, const model::RemoteEndpoint& ep) {
  auto reply = http.send(request(ep, "GET", std::string(kTabsPath)));
  if (!reply) return lib::Error(std::string(kGetTabsFailed) + reply.error().message);
  return parse_remote_tab_list(reply->body);
}

std::optional<std::string> exec_command(PinnedClient& http, const model::RemoteEndpoint& ep,
                                        const std::vector<RemoteTab>& tabs, const RemoteCommand& cmd) {
  // Takes the tab_id of any alternative that has one. Shutdown has none, so nothing is sent for
  // it.
  const std::string* id = std::visit(
      [](const auto& c) -> const std::string* {
        if constexpr (requires { c.tab_id; }) {
          return &c.tab_id;
        } else {
          return nullptr;
        }
      },
      cmd);
  if (id == nullptr) return std::nullopt;
  auto found = std::find_if(tabs.begin(), tabs.end(), [&](const RemoteTab& t) { return t.id == *id; });
  // Ids are looked up in the tab list of the last successful poll, so a tab created since then is
  // not found yet.
  if (found == tabs.end()) return std::string(kNoTabWithId) + *id;
  const std::string base = tab_path(found->index);

  RemoteRequest r;
  std::string_view failure;
  // The final else covers Close only, because Shutdown already returned above.
  if (const auto* in = std::get_if<remote_command::Input>(&cmd)) {
    r = request(ep, "POST", base + "/input");
    r.headers.emplace_back(kOctetStream);
    r.body = in->bytes;
    failure = kPostInput;
  } else if (std::holds_alternative<remote_command::Activate>(cmd)) {
    r = request(ep, "POST", base + "/activate");
    failure = kPostActivate;
  } else if (const auto* ren = std::get_if<remote_command::Rename>(&cmd)) {
    r = request(ep, "POST", base + "/rename");
    r.headers.emplace_back(kJsonType);
    model::JsonValue body = model::JsonValue::object();
    body["name"] = ren->name;
    r.body = model::write_json_value(body);
    failure = kPostRename;
  } else {
    r = request(ep, "DELETE", base);
    failure = kDeleteTabs;
  }
  // Only transport and status failures count; the reply body is ignored.
  auto reply = http.send(r);
  if (!reply) return std::string(failure) + reply.error().message;
  return std::nullopt;
}

void fetch_output(PinnedClient& http, const model::RemoteEndpoint& ep, const RemoteTab& tab,
                  std::map<std::string, OutputState>& states, const Sender<RemoteEvent>& events) {
  // The first time a tab is seen, operator[] creates a zeroed state for it.
  OutputState& state = states[tab.id];
  std::string path = tab_path(tab.index) + "/output";
  // For example, since=1200 and crc 0xab12 give "?since=1200&crc=0000ab12". A zero pair sends no
  // query and asks for the whole output.
  if (state.since != 0 || state.crc != 0) path += fmt::format("?since={}&crc={:08x}", state.since, state.crc);
  auto reply = http.send(request(ep, "GET", path));
  if (!reply) {
    const std::string& why = reply.error().message;
    // Size failures, which start with kBodyTooLargePrefix, are reported as a body read error;
    // other failures are reported as a GET error. In both cases the state is unchanged, so the
    // next pass asks again from the same point.
    const std::string_view prefix = why.starts_with(kBodyTooLargePrefix) ? kReadBodyFailed : kGetOutputFailed;
    events.send(remote_event::Error{"output " + tab.name + ": " + std::string(prefix) + why});
    return;
  }
  const OutputHeaders h = read_output_headers(reply->headers);
  // An empty reply whose length and crc equal the stored ones means nothing changed, and no event
  // is sent.
  if (reply->body.empty() && h.length == state.since && h.crc == state.crc) return;
  // A reply that starts at 0 after something was already fetched tells the owner to replace what
  // it holds rather than append to it.
  const bool reset = h.start == 0 && (state.since != 0 || state.crc != 0);
  state = OutputState{h.length, h.crc};
  events.send(remote_event::Output{tab.id, std::move(reply->body), h.length, h.crc, h.cursor, reset});
}

// Runs one command; true when it was Shutdown.
bool handle_command(PinnedClient& http, const model::RemoteEndpoint& ep, const std::vector<RemoteTab>& tabs,
                    const RemoteCommand& cmd, const Sender<RemoteEvent>& events) {
  if (std::holds_alternative<remote_command::Shutdown>(cmd)) return true;
  if (auto err = exec_command(http, ep, tabs, cmd)) {
    // The text is prefixed with the command word, e.g. "rename: no tab with id=7".
    events.send(remote_event::Error{std::string(command_kind_word(cmd)) + ": " + *err});
  }
  return false;
}

void set_thread_name(std::thread& t, const std::string& name) {
  // Names are cut to 15 bytes, the Linux limit for thread names (16 with the terminator). A naming
  // failure is ignored.
  std::string cut = name.substr(0, std::min(name.size(), kThreadNameMax));
  (void)pthread_setname_np(t.native_handle(), cut.c_str());
}

}  // namespace

std::string_view command_kind_word(const RemoteCommand& cmd) {
  // Indexed by the variant's alternative index, so the order here must follow RemoteCommand's
  // declaration order.
  static constexpr std::string_view kWords[] = {"input", "activate", "rename", "close", "shutdown"};
  return kWords[cmd.index()];
}

RemoteClient::RemoteClient(Sender<RemoteCommand> commands, Receiver<RemoteEvent> events, std::string label,
                           std::thread thread)
    : commands_(std::move(commands)),
      events_(std::move(events)),
      label_(std::move(label)),
      thread_(std::move(thread)) {}

RemoteClient::~RemoteClient() {
  // A moved-from client has no thread to stop. The send result is ignored because the thread may
  // already have exited.
  if (!thread_.joinable()) return;
  (void)commands_.send(remote_command::Shutdown{});
  thread_.join();
}

void remote_sidecar_loop(const model::RemoteEndpoint& ep, Receiver<RemoteCommand>& commands,
                         const Sender<RemoteEvent>& events, LoopClock& clock) {
  PinnedClient http(ep);
  std::vector<RemoteTab> tabs;
  std::map<std::string, OutputState> states;
  // Seconds to sleep after a failed tab poll. next_backoff doubles it on each failure, and a
  // successful poll resets it to 1.
  std::int64_t backoff = 1;
  // Both deadlines start at now, so the first pass polls tabs and then output straight away.
  Instant next_tabs = clock.now();
  Instant next_output = next_tabs;

  while (true) {
    // Commands waiting at the start of a pass run before any polling.
    for (auto got = commands.try_recv(); got.value; got = commands.try_recv()) {
      if (handle_command(http, ep, tabs, *got.value, events)) return;
    }

    const Instant now = clock.now();
    if (now >= next_tabs) {
      auto polled = poll_tabs(http, ep);
      if (!polled) {
        // The failure event carries the last good tab list so the owner can keep showing it.
        events.send(remote_event::Tabs{tabs, std::make_pair(polled.error().message, now)});
        // The sleep blocks the thread, so queued commands wait until it ends. The continue also
        // skips output fetching for this pass.
        clock.sleep(std::chrono::seconds(backoff));
        backoff = next_backoff(backoff);
        next_tabs = clock.now() + kTabsInterval;
        continue;
      }
      // Output state for tabs no longer listed is dropped, so an id that reappears starts again
      // from zero.
      std::erase_if(states, [&](const auto& entry) {
        return std::none_of(polled->begin(), polled->end(), [&](const RemoteTab& t) { return t.id == entry.first; });
      });
      tabs = std::move(*polled);
      events.send(remote_event::Tabs{tabs, std::nullopt});
      backoff = 1;
      next_tabs = now + kTabsInterval;
    }
    if (now >= next_output) {
      for (const auto& tab : tabs) fetch_output(http, ep, tab, states, events);
      next_output = now + kOutputInterval;
    }

    // Waits until the earlier deadline, clamped to 0..100 ms so commands are served promptly. For
    // example, 730 ms left gives a 100 ms wait, and a deadline already past gives 0.
    const auto left = std::min(next_tabs, next_output) - clock.now();
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(left);
    wait = std::clamp(wait, std::chrono::milliseconds(0), std::chrono::milliseconds(kMaxCommandWait));
    auto got = commands.recv_for(clock.wait_slice(wait));
    // Closed means every command sender is gone and no command is queued, so the thread ends.
    if (got.closed) return;
    if (got.value && handle_command(http, ep, tabs, *got.value, events)) return;
  }
}

std::optional<RemoteClient> spawn_remote_client(const model::RemoteEndpoint& ep, std::shared_ptr<LoopClock> clock) {
  if (!clock) clock = std::make_shared<LoopClock>();
  auto [cmd_tx, cmd_rx] = make_channel<RemoteCommand>();
  auto [event_tx, event_rx] = make_channel<RemoteEvent>();
  std::thread thread;
  try {
    // The lambda owns a copy of ep, a share of the clock and the thread's channel ends. Nothing
    // else is shared with the owner.
    thread = std::thread([ep, clock, rx = std::move(cmd_rx), tx = std::move(event_tx)]() mutable {
      try {
        remote_sidecar_loop(ep, rx, tx, *clock);
      } catch (const std::exception& e) {
        QV_ERROR(kRemoteLogTarget, "remote client thread failed: {}", e.what());
      }
      // Dropping both ends explicitly, after a return or a caught exception, makes the owner's
      // receives report closed and its sends fail.
      rx.reset();
      tx.reset();
    });
  } catch (const std::system_error& e) {
    QV_ERROR(kRemoteLogTarget, "failed to spawn remote client thread: {}", e.what());
    return std::nullopt;
  }
  set_thread_name(thread, std::string(kThreadNamePrefix) + ep.label);
  return std::optional<RemoteClient>(std::in_place, std::move(cmd_tx), std::move(event_rx), ep.label,
                                     std::move(thread));
}

lib::Result<std::vector<RemoteTab>> wait_first_tabs_event(Receiver<RemoteEvent>& events) {
  // The deadline uses the steady clock directly, not the client's LoopClock.
  const auto deadline = std::chrono::steady_clock::now() + kFirstTabsWait;
  while (true) {
    if (std::chrono::steady_clock::now() >= deadline) return lib::Error(std::string(kTimedOut));
    if (lib::shutdown_requested().load()) return lib::Error(std::string(kInterrupted));
    // Waits in 200 ms slices so the deadline and the shutdown flag are rechecked between them.
    // Output events that arrive are passed over.
    auto got = events.recv_for(kEventPoll);
    if (got.closed) return lib::Error(std::string(kDisconnected));
    if (!got.value) continue;
    if (auto* tabs = std::get_if<remote_event::Tabs>(&*got.value)) {
      // A failed first poll is a failure, not an empty remote.
      if (tabs->last_error) return lib::Error(tabs->last_error->first);
      return std::move(tabs->tabs);
    }
    // An Error event ends the wait with its text.
    if (auto* err = std::get_if<remote_event::Error>(&*got.value)) return lib::Error(err->text);
  }
}

lib::Result<std::uint64_t> resolve_remote_tab_index(const model::RemoteEndpoint& ep,
                                                    const std::optional<std::string>& selector) {
  // The client lives only for this call: returning sends Shutdown and joins its thread.
  auto client = spawn_remote_client(ep);
  if (!client) return lib::Error(std::string(kNotStarted));
  auto tabs = wait_first_tabs_event(client->events());
  if (!tabs) return tabs.error();
  if (selector) {
    auto tab = match_remote_tab(*tabs, *selector);
    if (!tab) return tab.error();
    return tab->index;
  }
  // Without a selector, the first tab marked active in list order wins.
  for (const auto& t : *tabs) {
    if (t.active) return t.index;
  }
  return lib::Error(std::string(kNoActiveTab));
}

}  // namespace quorvane::remote
