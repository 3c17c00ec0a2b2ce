#include "boxes/inbox.h"

#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "box_fixture.h"

namespace quorvane::boxes {
namespace {

using testing::read_text;
using testing::TempTree;
namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

OpenedInbox opened(const std::string& cwd) {
  auto r = open_inbox(cwd);
  EXPECT_TRUE(std::holds_alternative<OpenedInbox>(r)) << std::get<BoxRefusal>(r).message;
  return std::move(std::get<OpenedInbox>(r));
}

TEST(Inbox, CreatesAndWrites) {
  TempTree t;
  fs::create_directories(t.path("w"));
  OpenedInbox inbox = opened(t.path("w").string());
  EXPECT_EQ(inbox.canonical, t.path("w/inbox").string());
  ASSERT_TRUE(std::holds_alternative<std::monostate>(write_inbox_file(inbox.fd.get(), "a.txt", "first")));
  ASSERT_TRUE(std::holds_alternative<std::monostate>(write_inbox_file(inbox.fd.get(), "a.txt", "2nd")));
  ASSERT_TRUE(std::holds_alternative<std::monostate>(write_inbox_file(inbox.fd.get(), "empty", "")));
  EXPECT_EQ(read_text(t.path("w/inbox/a.txt")), "2nd");
  EXPECT_EQ(names_in(t.path("w/inbox")), (std::vector<std::string>{"a.txt", "empty"}));
  struct stat st;
  ASSERT_EQ(::stat(t.path("w/inbox").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // A working directory that is gone is refused as an unreadable inbox,
  // and nothing is made.
  auto gone = open_inbox(t.path("gone/deeper").string());
  ASSERT_TRUE(std::holds_alternative<BoxRefusal>(gone));
  EXPECT_EQ(std::get<BoxRefusal>(gone).status, 404);
  EXPECT_EQ(std::get<BoxRefusal>(gone).message, kInboxUnreadable);
  EXPECT_FALSE(fs::exists(t.path("gone")));
}

TEST(Inbox, LinkAtTheNameIsReplacedNotFollowed) {
  TempTree t;
  t.write("target.txt", "keep");
  fs::create_directories(t.path("w/inbox"));
  t.link("w/inbox/a.txt", t.path("target.txt"));
  OpenedInbox inbox = opened(t.path("w").string());
  ASSERT_TRUE(std::holds_alternative<std::monostate>(write_inbox_file(inbox.fd.get(), "a.txt", "new")));
  EXPECT_FALSE(fs::is_symlink(t.path("w/inbox/a.txt")));
  EXPECT_EQ(read_text(t.path("w/inbox/a.txt")), "new");
  EXPECT_EQ(read_text(t.path("target.txt")), "keep");
}

TEST(Inbox, LinkedInboxes) {
  TempTree t;
  fs::create_directories(t.path("outside"));
  fs::create_directories(t.path("w1"));
  t.link("w1/inbox", t.path("outside"));
  fs::create_directories(t.path("w2/other"));
  t.link("w2/inbox", t.path("w2/other"));
  fs::create_directories(t.path("w3/deep/inbox"));
  t.link("w3/inbox", t.path("w3/deep/inbox"));
  for (const char* cwd : {"w1", "w2"}) {
    auto r = open_inbox(t.path(cwd).string());
    ASSERT_TRUE(std::holds_alternative<BoxRefusal>(r)) << cwd;
    EXPECT_EQ(std::get<BoxRefusal>(r).status, 403);
    EXPECT_EQ(std::get<BoxRefusal>(r).message, "inbox escapes the tab's cwd");
  }
  EXPECT_TRUE(fs::is_empty(t.path("outside")));
  // A link to a folder named inbox inside the cwd is followed.
  EXPECT_EQ(opened(t.path("w3").string()).canonical, t.path("w3/deep/inbox").string());
}

TEST(Inbox, WriteFailuresLeaveNoTemporary) {
  TempTree t;
  fs::create_directories(t.path("w"));
  OpenedInbox inbox = opened(t.path("w").string());
  fs::create_directories(t.path("w/inbox/taken/x"));
  auto r = write_inbox_file(inbox.fd.get(), "taken", "x");
  ASSERT_TRUE(std::holds_alternative<BoxRefusal>(r));
  EXPECT_EQ(std::get<BoxRefusal>(r).status, 500);
  EXPECT_EQ(std::get<BoxRefusal>(r).message.rfind("rename into inbox/taken: ", 0), 0u);
  auto nul = write_inbox_file(inbox.fd.get(), std::string("a\0b", 3), "x");
  ASSERT_TRUE(std::holds_alternative<BoxRefusal>(nul));
  EXPECT_EQ(std::get<BoxRefusal>(nul).message,
            std::string("write inbox/.a\0b.tmp: file name contained an unexpected NUL byte", 64));
  EXPECT_EQ(names_in(t.path("w/inbox")), (std::vector<std::string>{"taken"}));
}

// Names up to the file-name limit are stored, however close their temporary
// would come to it (an 80-character CJK name is 240 bytes).
TEST(Inbox, NamesUpToTheFileNameLimitAreStored) {
  TempTree t;
  fs::create_directories(t.path("w"));
  OpenedInbox inbox = opened(t.path("w").string());
  std::string cjk;
  for (int i = 0; i < 80; ++i) cjk += "\xe6\x96\x87";
  for (const std::string& name : {cjk, std::string(234, 'a'), std::string(250, 'b'), std::string(255, 'c')}) {
    SCOPED_TRACE(name.size());
    auto r = write_inbox_file(inbox.fd.get(), name, "body");
    ASSERT_TRUE(std::holds_alternative<std::monostate>(r)) << std::get<BoxRefusal>(r).message;
    EXPECT_EQ(read_text(t.path("w/inbox") / name), "body");
  }
  EXPECT_EQ(names_in(t.path("w/inbox")).size(), 4u);
}

// An inbox that exists but is no folder cannot be made: 500 "mkdir inbox: "
// with the system's text, whatever it is (file, FIFO, dangling link).
TEST(Inbox, InboxThatIsNoFolderCannotBeMade) {
  TempTree t;
  fs::create_directories(t.path("file"));
  t.write("file/inbox", "x");
  fs::create_directories(t.path("fifo"));
  ASSERT_EQ(::mkfifo(t.path("fifo/inbox").c_str(), 0600), 0);
  fs::create_directories(t.path("dangling"));
  t.link("dangling/inbox", t.path("nowhere"));
  for (const char* cwd : {"file", "fifo", "dangling"}) {
    SCOPED_TRACE(cwd);
    auto r = open_inbox(t.path(cwd).string());
    ASSERT_TRUE(std::holds_alternative<BoxRefusal>(r));
    EXPECT_EQ(std::get<BoxRefusal>(r).status, 500);
    EXPECT_EQ(std::get<BoxRefusal>(r).message, "mkdir inbox: File exists");
  }
}

// Two writers of one name each use their own temporary file: both complete
// and the file holds one of the two contents whole.
TEST(Inbox, ConcurrentWritesOfOneName) {
  TempTree t;
  fs::create_directories(t.path("w"));
  OpenedInbox inbox = opened(t.path("w").string());
  const std::string a(1 << 20, 'a');
  const std::string b(1 << 20, 'b');
  for (int round = 0; round < 20; ++round) {
    bool ok_a = false, ok_b = false;
    std::thread ta([&] { ok_a = std::holds_alternative<std::monostate>(write_inbox_file(inbox.fd.get(), "same", a)); });
    std::thread tb([&] { ok_b = std::holds_alternative<std::monostate>(write_inbox_file(inbox.fd.get(), "same", b)); });
    ta.join();
    tb.join();
    EXPECT_TRUE(ok_a && ok_b);
    const std::string got = read_text(t.path("w/inbox/same"));
    EXPECT_TRUE(got == a || got == b);
  }
  EXPECT_EQ(names_in(t.path("w/inbox")), (std::vector<std::string>{"same"}));
}

// An upload its daemon did not live to end leaves its temporary file; the
// next start removes exactly those, through the inbox's descriptor.
TEST(Inbox, UploadLeftoversAreRemovedAndNothingElse) {
  TempTree t;
  t.write("outside.txt", "keep");
  fs::create_directories(t.path("w/inbox/.d.0123456789abcdef.tmp"));
  t.write("w/inbox/.a.txt.0123456789abcdef.tmp", "half");
  t.write("w/inbox/.b.fedcba9876543210.tmp", "half");
  t.write("w/inbox/a.txt", "whole");
  t.write("w/inbox/.notes.tmp", "mine");
  t.write("w/.c.0123456789abcdef.tmp", "not in the inbox");
  t.link("w/inbox/.l.0123456789abcdef.tmp", t.path("outside.txt"));
  const UploadLeftovers left = remove_upload_leftovers(t.path("w").string());
  EXPECT_EQ(left.removed, 2u);
  EXPECT_TRUE(left.failures.empty());
  EXPECT_EQ(names_in(t.path("w/inbox")), (std::vector<std::string>{".d.0123456789abcdef.tmp", ".l.0123456789abcdef.tmp",
                                                                    ".notes.tmp", "a.txt"}));
  EXPECT_EQ(read_text(t.path("outside.txt")), "keep");
  EXPECT_TRUE(fs::exists(t.path("w/.c.0123456789abcdef.tmp")));

  // An inbox that is a link is left alone; no inbox or no cwd: nothing.
  fs::create_directories(t.path("elsewhere"));
  t.write("elsewhere/.e.0123456789abcdef.tmp", "not ours to take");
  fs::create_directories(t.path("v"));
  t.link("v/inbox", t.path("elsewhere"));
  EXPECT_EQ(remove_upload_leftovers(t.path("v").string()).removed, 0u);
  EXPECT_TRUE(fs::exists(t.path("elsewhere/.e.0123456789abcdef.tmp")));
  EXPECT_EQ(remove_upload_leftovers(t.path("elsewhere").string()).removed, 0u);
  EXPECT_EQ(remove_upload_leftovers(t.path("gone").string()).removed, 0u);
}

// A sweep meets the temporaries of uploads still being written (this
// daemon's, after its listeners are up, or another daemon's with a tab in
// the same folder): each stays with its writer, which stores its file.
TEST(Inbox, UploadsInProgressOutliveASweep) {
  TempTree t;
  fs::create_directories(t.path("w"));
  OpenedInbox inbox = opened(t.path("w").string());
  t.write("w/inbox/.gone.0123456789abcdef.tmp", "left by a killed daemon");
  auto created = InboxFileWriter::create(inbox.fd.get(), "live.bin");
  ASSERT_TRUE(std::holds_alternative<InboxFileWriter>(created));
  InboxFileWriter& writer = std::get<InboxFileWriter>(created);
  ASSERT_TRUE(writer.write("first half, "));

  const UploadLeftovers left = remove_upload_leftovers(t.path("w").string());
  EXPECT_EQ(left.removed, 1u);
  EXPECT_TRUE(left.failures.empty());

  ASSERT_TRUE(writer.write("second half"));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(writer.commit()));
  EXPECT_EQ(read_text(t.path("w/inbox/live.bin")), "first half, second half");
  EXPECT_EQ(names_in(t.path("w/inbox")), (std::vector<std::string>{"live.bin"}));
}

}  // namespace
}  // namespace quorvane::boxes
