/*
 * Drives the remote sidecar client against FakeDaemon, a local HTTP server whose handler the tests
 * supply. spawn_remote_client starts a thread that polls /tabs and then each tab's output, and
 * posts Tabs, Output and Error events on a channel. Commands passed to send become HTTP requests,
 * and their failures return as Error events. next_event drains the channel until an event of the
 * wanted kind appears. VirtualClock stands in for LoopClock, so back-off sleeps are recorded
 * instead of waited out. Further tests cover tab resolution, the thread name, and the loop ending
 * when its command sender is dropped.
 */
#include "remote/remote_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "fake_daemon.h"

namespace quorvane::remote {
namespace {

using cli::testing::FakeDaemon;
using cli::testing::FakeReply;
using cli::testing::FakeRequest;
using namespace std::chrono_literals;

// The trailing slash on the URL is deliberate; the recorded targets start with a single /tabs.
// Both access fields are set, so both access headers are expected.
model::RemoteEndpoint endpoint_for(const std::string& url) {
  model::RemoteEndpoint ep;
  ep.id = "id-1";
  ep.label = "lab";
  ep.url = url + "/";
  ep.token = "tok";
  ep.cf_access_client_id = "cid";
  ep.cf_access_client_secret = "csec";
  return ep;
}

// The next event of kind T within `limit`, skipping the others.
template <class T>
std::optional<T> next_event(RemoteClient& c, std::chrono::milliseconds limit = 3000ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto got = c.events().recv_for(50ms);
    if (got.closed) return std::nullopt;
    if (got.value) {
      if (auto* e = std::get_if<T>(&*got.value)) return std::move(*e);
    }
  }
  return std::nullopt;
}

// Tabs "a" and "b" have index 0 and 1; output and command paths use the index, not the id.
const char* kTwoTabs = R"({"tabs":[{"id":"a","index":0,"name":"one"},{"id":"b","index":1,"name":"two"}]})";

// Cursor is always row 1, column 2. The CRC is hex text, so "0000abcd" reads as 0xabcd.
FakeReply output_reply(std::string body, std::string length, std::string crc, std::string start) {
  FakeReply r;
  r.body = std::move(body);
  r.headers = {{"X-Output-Length", length}, {"X-Output-Crc", crc}, {"X-Output-Start", start},
               {"X-Cursor-Row", "1"}, {"X-Cursor-Col", "2"}};
  return r;
}

// Tab a: a full fetch returns "hello" (length 5). Later delta polls carry since=5 and the last
// CRC. The unchanged delta starts at 5 with no bytes and must post nothing. After grown is set,
// the delta restarts at 0 with a new CRC, which must come out as a reset.
TEST(RemoteClientThread, OutputDeltasAndRequestHeaders) {
  std::mutex mu;
  bool grown = false;
  // The handler runs on the fake server's thread, so grown is read and written under mu.
  FakeDaemon fake([&](const FakeRequest& req) {
    std::lock_guard<std::mutex> hold(mu);
    if (req.target == "/tabs") return FakeReply{200, kTwoTabs};
    if (req.target == "/tabs/0/output") return output_reply("hello", "5", "0000abcd", "0");
    if (req.target == "/tabs/0/output?since=5&crc=0000abcd") {
      // The unchanged reply sends the CRC in upper case; it must still count as equal to
      // "0000abcd".
      return grown ? output_reply("fresh", "5", "00000001", "0") : output_reply("", "5", "0000ABCD", "5");
    }
    return output_reply("", "0", "0", "0");  // tab b: nothing yet
  });
  auto client = spawn_remote_client(endpoint_for(fake.url()));
  ASSERT_TRUE(client);

  auto tabs = next_event<remote_event::Tabs>(*client);
  ASSERT_TRUE(tabs);
  EXPECT_FALSE(tabs->last_error);
  ASSERT_EQ(tabs->tabs.size(), 2u);
  auto first = next_event<remote_event::Output>(*client);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->tab_id, "a");
  EXPECT_EQ(first->bytes, "hello");
  EXPECT_EQ(first->length, 5u);
  EXPECT_EQ(first->crc, 0xabcdu);
  EXPECT_EQ(first->cursor, std::make_pair(std::uint64_t{1}, std::uint64_t{2}));
  // A first fetch from offset 0 has no earlier state to replace.
  EXPECT_FALSE(first->reset) << "a first whole fetch is no reset";

  // Unchanged replies (tab a's delta, tab b's empty output) send nothing.
  EXPECT_FALSE(next_event<remote_event::Output>(*client, 600ms));
  {
    std::lock_guard<std::mutex> hold(mu);
    grown = true;
  }
  auto reset = next_event<remote_event::Output>(*client);
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->bytes, "fresh");
  EXPECT_TRUE(reset->reset) << "new bytes from offset 0 after a known state";
  client.reset();

  const auto reqs = fake.requests();
  // At least the tab list, both first output fetches and one delta poll.
  ASSERT_GE(reqs.size(), 4u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.headers.at("authorization"), "Bearer tok");
    EXPECT_EQ(r.headers.at("accept"), "application/json");
    EXPECT_EQ(r.headers.at("cf-access-client-id"), "cid");
    EXPECT_EQ(r.headers.at("cf-access-client-secret"), "csec");
    EXPECT_EQ(r.headers.at("user-agent"), "quorvane/0.5.0-dev (remote-sidecar)");
    // Every request, polls and fetches alike, carries the same header set and never an Expect
    // header.
    EXPECT_FALSE(r.has_header("expect"));
  }
  // The tab list comes first, then one output fetch per tab in index order.
  EXPECT_EQ(reqs[0].target, "/tabs");
  EXPECT_EQ(reqs[1].target, "/tabs/0/output");
  EXPECT_EQ(reqs[2].target, "/tabs/1/output");
}

TEST(RemoteClientThread, CommandsAndTheirErrors) {
  FakeDaemon fake([&](const FakeRequest& req) {
    if (req.target == "/tabs") return FakeReply{200, kTwoTabs};
    if (req.target == "/tabs/1/rename") return FakeReply{500, ""};
    return FakeReply{200, ""};
  });
  auto client = spawn_remote_client(endpoint_for(fake.url()));
  ASSERT_TRUE(client);
  ASSERT_TRUE(next_event<remote_event::Tabs>(*client));

  client->send(remote_command::Input{"zz", "x"});
  auto missing = next_event<remote_event::Error>(*client);
  ASSERT_TRUE(missing);
  // An unknown id is refused inside the client with no request sent, which is why only four
  // commands reach the fake.
  EXPECT_EQ(missing->text, "input: no tab with id=zz");

  // The length-4 constructor keeps the trailing NUL, checking that input bytes are sent as raw
  // octets.
  client->send(remote_command::Input{"a", std::string("ls\r\0", 4)});
  client->send(remote_command::Activate{"b"});
  client->send(remote_command::Close{"a"});
  client->send(remote_command::Rename{"b", "new \"name\""});
  auto failed = next_event<remote_event::Error>(*client);
  ASSERT_TRUE(failed);
  // Only rename gets a 500 from the fake; its error names the command, the method and the last
  // path segment, and the status.
  EXPECT_EQ(failed->text, "rename: POST /rename: http status: 500");
  client.reset();

  std::vector<FakeRequest> commands;
  for (const auto& r : fake.requests()) {
    // Drops output polls and tab-list polls, leaving only requests made by commands.
    if (r.target.find("/output") == std::string::npos && r.target != "/tabs") commands.push_back(r);
  }
  ASSERT_EQ(commands.size(), 4u);
  // Ids become indexes (a is 0, b is 1); Close is sent as DELETE on the tab itself.
  EXPECT_EQ(commands[0].method + " " + commands[0].target, "POST /tabs/0/input");
  EXPECT_EQ(commands[0].headers.at("content-type"), "application/octet-stream");
  EXPECT_EQ(commands[0].body, std::string("ls\r\0", 4));
  EXPECT_EQ(commands[1].method + " " + commands[1].target, "POST /tabs/1/activate");
  EXPECT_EQ(commands[1].body, "");
  EXPECT_EQ(commands[2].method + " " + commands[2].target, "DELETE /tabs/0");
  EXPECT_EQ(commands[2].body, "");
  EXPECT_EQ(commands[3].method + " " + commands[3].target, "POST /tabs/1/rename");
  EXPECT_EQ(commands[3].headers.at("content-type"), "application/json");
  // The new name is JSON-encoded, with its quotes escaped.
  EXPECT_EQ(commands[3].body, R"({"name":"new \"name\""})");
}

// Virtual time: sleeps and command waits move the clock instead of waiting.
class VirtualClock : public LoopClock {
 public:
  // Virtual now is the real start time plus the accumulated offset.
  Instant now() override {
    std::lock_guard<std::mutex> hold(mu_);
    return start_ + offset_;
  }
  // Records each sleep in whole seconds and advances the clock instead of blocking.
  void sleep(std::chrono::seconds d) override {
    std::lock_guard<std::mutex> hold(mu_);
    sleeps_.push_back(d.count());
    offset_ += d;
  }
  // Adds the full requested wait to the virtual clock but hands back a 1 ms slice.
  std::chrono::milliseconds wait_slice(std::chrono::milliseconds d) override {
    std::lock_guard<std::mutex> hold(mu_);
    offset_ += d;
    return 1ms;
  }
  std::vector<std::int64_t> sleeps() {
    std::lock_guard<std::mutex> hold(mu_);
    return sleeps_;
  }
  // Polls in real time for up to 500 × 10 ms, about 5 s, until at least n sleeps are recorded.
  bool wait_for_sleeps(std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (sleeps().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  std::mutex mu_;
  Instant start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration offset_{};
  std::vector<std::int64_t> sleeps_;
};

// /tabs fails with 500 until up is set. Each failure doubles the sleep from 1 s: 1, 2, 4, 8, 16,
// then 32 capped to 30, and 30 again. After a success, the next failure must sleep 1 s.
TEST(RemoteClientThread, BackOffDoublesToThirtyAndResetsAfterSuccess) {
  std::atomic<bool> up{false};
  FakeDaemon fake([&](const FakeRequest& req) {
    if (req.target == "/tabs" && up) return FakeReply{200, R"({"tabs":[]})"};
    return FakeReply{500, ""};
  });
  auto clock = std::make_shared<VirtualClock>();
  auto client = spawn_remote_client(endpoint_for(fake.url()), clock);
  ASSERT_TRUE(client);
  auto failed = next_event<remote_event::Tabs>(*client);
  ASSERT_TRUE(failed);
  ASSERT_TRUE(failed->last_error);
  EXPECT_EQ(failed->last_error->first, "GET /tabs: http status: 500");
  EXPECT_TRUE(failed->tabs.empty());

  // Seven sleeps cover the whole doubling run up to the cap before the daemon comes up.
  ASSERT_TRUE(clock->wait_for_sleeps(7));
  up = true;
  // Tabs events queued before up still carry last_error and are skipped until a clean one arrives.
  for (;;) {
    auto tabs = next_event<remote_event::Tabs>(*client);
    ASSERT_TRUE(tabs);
    if (!tabs->last_error) break;
  }
  const std::size_t before = clock->sleeps().size();
  up = false;
  ASSERT_TRUE(clock->wait_for_sleeps(before + 1));
  client.reset();
  auto sleeps = clock->sleeps();
  // Later sleeps may have been recorded; only the first seven are compared.
  sleeps.resize(7);
  EXPECT_EQ(sleeps, (std::vector<std::int64_t>{1, 2, 4, 8, 16, 30, 30}));
  EXPECT_EQ(clock->sleeps()[before], 1) << "one success resets the back-off";
}

TEST(RemoteClientThread, FailedFirstPollIsAnErrorForTheFirstTabsWait) {
  FakeDaemon fake([](const FakeRequest&) { return FakeReply{401, ""}; });
  auto client = spawn_remote_client(endpoint_for(fake.url()));
  ASSERT_TRUE(client);
  // A 401 on the very first poll becomes the error returned by the first-tabs wait, not an empty
  // tab list.
  auto tabs = wait_first_tabs_event(client->events());
  ASSERT_FALSE(tabs);
  EXPECT_EQ(tabs.error().message, "GET /tabs: http status: 401");
}

// With no selector, the tab marked active is chosen (index 7). "X" matches name "x" regardless of
// case (index 4). "#1" names an index no tab has.
TEST(RemoteClientThread, FirstTabsAndActiveTabResolution) {
  FakeDaemon fake([](const FakeRequest& req) {
    if (req.target == "/tabs") {
      return FakeReply{200, R"({"tabs":[{"id":"a","index":4,"name":"x"},{"id":"b","index":7,"active":true}]})"};
    }
    return FakeReply{200, ""};
  });
  const auto ep = endpoint_for(fake.url());
  EXPECT_EQ(*resolve_remote_tab_index(ep, std::nullopt), 7u);
  EXPECT_EQ(*resolve_remote_tab_index(ep, std::string("X")), 4u);
  EXPECT_EQ(resolve_remote_tab_index(ep, std::string("#1")).error().message, "no tab at index #1");
}

TEST(RemoteClientThread, ThreadNameIsCutToFifteenBytes) {
  FakeDaemon fake([](const FakeRequest&) { return FakeReply{200, R"({"tabs":[]})"}; });
  auto client = spawn_remote_client(endpoint_for(fake.url()));
  ASSERT_TRUE(client);
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "quorvane-remote"), names.end());
}

// Runs the loop directly with a real LoopClock. Dropping the only command sender must end the
// loop, so the test passes once join returns.
TEST(RemoteClientThread, ThreadEndsWhenTheOwnerGoesAway) {
  FakeDaemon fake([](const FakeRequest&) { return FakeReply{200, R"({"tabs":[]})"}; });
  auto [tx, rx] = make_channel<RemoteCommand>();
  auto [etx, erx] = make_channel<RemoteEvent>();
  LoopClock clock;
  std::thread t([&, rx = std::move(rx)]() mutable { remote_sidecar_loop(endpoint_for(fake.url()), rx, etx, clock); });
  tx.reset();  // the command sender is gone: the loop ends in its timed wait
  t.join();
  SUCCEED();
}

}  // namespace
}  // namespace quorvane::remote
