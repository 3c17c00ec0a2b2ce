// The pieces of remote watch, attach and the transfers that need no remote.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "cli/remote/attach.h"
#include "cli/remote/select.h"
#include "cli/remote/transfer.h"

namespace quorvane::cli::remote {
namespace {

using namespace std::chrono_literals;
namespace rc = quorvane::remote;

TEST(RemoteWatch, PreviewCutsAtSixtyCharacters) {
  const std::string e = "\xc3\xa9";
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += e;
  std::string fifty_seven;
  for (int i = 0; i < 57; ++i) fifty_seven += e;
  EXPECT_EQ(output_preview(sixty), sixty);
  EXPECT_EQ(output_preview(sixty + "x"), fifty_seven + "\xe2\x80\xa6");
  EXPECT_EQ(output_preview("ok\r\n \t"), "ok");
  EXPECT_EQ(output_preview("a\xff"), "a\xef\xbf\xbd");
  EXPECT_EQ(watch_output_line("0123456789abcdef", "hi\n", 42), "[01234567] +3 bytes (len=42) hi\n");
  EXPECT_EQ(watch_output_line("abc", "", 0), "[abc] +0 bytes (len=0) \n");
  EXPECT_EQ(short_tab_id("1234567\xc3\xa9z"), "1234567") << "never half a character";
}

TEST(RemoteAttach, DetachKeySplitsARead) {
  struct Case {
    std::string read;
    std::string send;
    bool detach;
  };
  const std::vector<Case> cases = {
      {"ls\r", "ls\r", false},
      {"\x03", "\x03", false},
      {"\x11", "", true},
      {"ab\x11" "cd", "ab", true},
      {"\x11\x11", "", true},
  };
  for (const auto& c : cases) {
    const KeyChunk k = split_at_detach(c.read);
    EXPECT_EQ(k.send, c.send);
    EXPECT_EQ(k.detach, c.detach);
  }
  EXPECT_EQ(draw_output(true, "x"), "\x1b[2J\x1b[Hx");
  EXPECT_EQ(draw_output(false, "x"), "x");
}

struct Forwarded {
  std::vector<std::string> inputs;
  bool detach = false;
};

// Runs the forwarder over `keys` written to a pipe (the write end closed
// when `close_input`) until it ends.
Forwarded forward(const std::string& keys, bool close_input) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  EXPECT_EQ(::write(fds[1], keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  if (close_input) ::close(fds[1]);
  auto [tx, rx] = rc::make_channel<rc::RemoteCommand>();
  auto detach = std::make_shared<std::atomic<bool>>(false);
  attach_stdin_forwarder(tx, "tab-1", detach, fds[0]);
  ::close(fds[0]);
  if (!close_input) ::close(fds[1]);
  Forwarded out;
  for (auto got = rx.try_recv(); got.value; got = rx.try_recv()) {
    const auto& in = std::get<rc::remote_command::Input>(*got.value);
    EXPECT_EQ(in.tab_id, "tab-1");
    out.inputs.push_back(in.bytes);
  }
  out.detach = detach->load();
  return out;
}

TEST(RemoteAttach, ForwarderSendsKeysUntilCtrlQ) {
  const auto q = forward("ab\x11" "cd", false);
  EXPECT_EQ(q.inputs, std::vector<std::string>{"ab"});
  EXPECT_TRUE(q.detach);
  const auto only_q = forward("\x11", false);
  EXPECT_TRUE(only_q.inputs.empty());
  EXPECT_TRUE(only_q.detach);
  const auto eof = forward("x\x03", true);
  EXPECT_EQ(eof.inputs, std::vector<std::string>{"x\x03"}) << "Ctrl-C is an ordinary key";
  EXPECT_FALSE(eof.detach) << "end of input leaves a view-only mirror";
}

TEST(RemoteAttach, ForwarderEndsSoonAfterTheLoopDetaches) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto [tx, rx] = rc::make_channel<rc::RemoteCommand>();
  auto detach = std::make_shared<std::atomic<bool>>(false);
  std::thread t(attach_stdin_forwarder, tx, "t", detach, fds[0]);
  std::this_thread::sleep_for(20ms);
  const auto start = std::chrono::steady_clock::now();
  detach->store(true);
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "no key needed to end the forwarder";
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(RemoteTransferNames, FinalComponentIsAPlainName) {
  struct Case {
    std::string path;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"outbox/report.txt", "report.txt"},
      {"a b.txt", "a b.txt"},
      {"dir/sub/", "sub"},
      {"dir/sub/.", "sub"},
      {"dir/./x//", "x"},
      {"outbox/..", std::nullopt},
      {"/", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {"bad\xff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(final_component(c.path), c.want) << c.path;
  EXPECT_EQ(shown_path("x\xff"), "x\xef\xbf\xbd");
}

}  // namespace
}  // namespace quorvane::cli::remote
