/*
 * Tests the tab file routes: upload into the inbox under a tab's cwd, download and short-form
 * fetch from its outbox, box listings, and the helpers behind the download headers. The FileRoutes
 * fixture creates a temporary working folder and publishes four tabs whose indexes the cases rely
 * on: 0 open, 1 locked, 2 on a schedule that is never open, 3 with no cwd. All folder access goes
 * through the BoxWork worker, which the fixture serves from threads. Later tests swap in workers
 * that hang, that never take a request, or none at all. Upload slots per token and the
 * streamed-upload writer are tested for what they hold and release.
 */
#include "api_routes/route_files.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <vector>

#include "api_routes/box_tab.h"
#include "api_routes/upload_slots.h"
#include "fixtures.h"
#include "lib/zlib_util.h"
#include "support/box_workers.h"

namespace quorvane::api_routes {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// A schedule that is off on every day, so the tab is treated as closed. Uploads to it answer 423
// like the locked tab.
const model::TabSchedule kAlwaysClosed{"Mo-Su off", "UTC"};

// Reads the whole file in binary mode so the bytes compare exactly with what was written.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class FileRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    install_test_logger();
    // The pid in the name keeps test processes apart, and remove_all clears anything left by an
    // earlier run with the same pid. canonical is called only after the folder exists, since it
    // needs an existing path, and it gives the published cwd and the expected paths the same
    // resolved form.
    root_ = fs::temp_directory_path() / ("qv-files-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "w");
    root_ = fs::canonical(root_);
    // Publish order fixes the indexes: 0 id-open, 1 id-locked, 2 id-sched, 3 id-nocwd. id-nocwd is
    // given no cwd.
    auto open = snapshot("id-open", "open");
    open.cwd = text(cwd());
    auto locked = snapshot("id-locked", "locked");
    locked.cwd = text(cwd());
    locked.locked = true;
    auto sched = snapshot("id-sched", "sched");
    sched.cwd = text(cwd());
    sched.schedule = kAlwaysClosed;
    auto nocwd = snapshot("id-nocwd", "nocwd");
    publish(state_, {open, locked, sched, nocwd});
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string cwd() const { return (root_ / "w").string(); }
  // Creates any missing parent folders, so tests can place files at any depth under w.
  void put(const std::string& rel, const std::string& text) const {
    const fs::path p = root_ / "w" / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // The token defaults to "t", so only the slot test sees another token.
  Response upload(const std::string& path, const std::string& body, std::optional<std::string> name,
                  std::optional<std::string> token = std::string("t")) {
    api::ResponseWriter w;
    route_post_files(w, state_, path, body, token, name, &work_);
    return parse(w);
  }
  // inm is handed to the route as a previously served tag. A match answers 304 with no body.
  Response get(const std::string& path, std::optional<std::string> rel, bool gzip = false,
               std::optional<std::string> inm = std::nullopt) {
    api::ResponseWriter w;
    route_get_files(w, state_, path, rel, gzip, inm, &work_);
    return parse(w);
  }

  daemon_state::SharedState state_;
  fs::path root_;
  // The folder worker's jobs, served by threads of this process.
  box_worker::BoxWork work_{test_support::thread_worker()};
};

// The ASCII name drops quotes, backslashes, control characters and every byte outside ASCII, but
// keeps blanks. A name made only of non-ASCII bytes becomes empty. The encoded form keeps letters,
// digits and . ~ _ - and writes every other byte as %XX in upper-case hex.
TEST(FileNames, DownloadNameAndPercentEncoding) {
  struct Case {
    std::string_view name, ascii, encoded;
  };
  const Case cases[] = {
      {"z.txt", "z.txt", "z.txt"},
      {"a b\"c\\d.txt", "a bcd.txt", "a%20b%22c%5Cd.txt"},
      {"caf\xC3\xA9.pdf", "caf.pdf", "caf%C3%A9.pdf"},
      {"tab\there~_-", "tabhere~_-", "tab%09here~_-"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", "", "%E6%97%A5%E6%9C%AC"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(download_file_name(c.name), c.ascii) << c.name;
    EXPECT_EQ(percent_encode_name(c.name), c.encoded) << c.name;
  }
  // The header line carries both the ASCII filename and the percent-encoded filename*, and ends in
  // CRLF.
  EXPECT_EQ(content_disposition_line("caf\xC3\xA9.pdf"),
            "Content-Disposition: attachment; filename=\"caf.pdf\"; filename*=UTF-8''caf%C3%A9.pdf\r\n");
}

TEST_F(FileRoutes, UploadStoresAndAnswers) {
  // Only the base name is kept, so "../report.txt" lands at inbox/report.txt. The inbox is created
  // on demand, and the answer gives the byte count, the absolute path and the path relative to
  // cwd.
  const Response r = upload("/tabs/0/files", "hello", "../report.txt");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, R"({"bytes":5,"path":")" + cwd() + R"(/inbox/report.txt","relpath":"inbox/report.txt"})");
  EXPECT_EQ(read_text(root_ / "w/inbox/report.txt"), "hello");
  EXPECT_TRUE(logged(kFilesLogTarget, "API: stored 5 bytes in " + cwd() + "/inbox/report.txt"));
  // Replaced by a second upload; an empty body stores an empty file.
  EXPECT_EQ(upload("/tabs/by-id/id-open/files", "hi", "  report.txt ").body,
            R"({"bytes":2,"path":")" + cwd() + R"(/inbox/report.txt","relpath":"inbox/report.txt"})");
  EXPECT_EQ(read_text(root_ / "w/inbox/report.txt"), "hi");
  EXPECT_EQ(upload("/tabs/0/files", "", "empty").status, 201);
  EXPECT_EQ(fs::file_size(root_ / "w/inbox/empty"), 0u);
  // Exactly two entries remain, report.txt and empty, so neither upload left a temporary file
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "w/inbox"), fs::directory_iterator()), 2);
}

TEST_F(FileRoutes, UploadRefusals) {
  struct Case {
    std::string path;
    std::optional<std::string> name;
    int status;
    std::string error;
  };
  // Each case fails on one check. A wrong route word is "invalid tab key". An index past 4 tabs is
  // out of range, and a non-numeric key is not found. The locked tab and the scheduled tab both
  // answer 423. A tab without cwd answers 400. A name that is missing, "..", only blanks or
  // contains a path step is refused.
  const Case cases[] = {
      {"/tabs/0/filez", "a", 404, "invalid tab key"},
      {"/tabs/9/files", "a", 404, "tab index out of range"},
      {"/tabs/x/files", "a", 404, "tab not found"},
      {"/tabs/by-id/nope/files", "a", 404, "tab not found"},
      {"/tabs/1/files", "a", 423, "tab is locked"},
      {"/tabs/2/files", "a", 423, "tab is locked"},
      {"/tabs/3/files", "a", 400, "tab has no known cwd"},
      {"/tabs/0/files", std::nullopt, 400, "missing or invalid ?name=<basename>"},
      {"/tabs/0/files", "..", 400, "missing or invalid ?name=<basename>"},
      {"/tabs/0/files", "  ", 400, "missing or invalid ?name=<basename>"},
      {"/tabs/0/files", "a/..", 400, "missing or invalid ?name=<basename>"},
  };
  for (const Case& c : cases) {
    const Response r = upload(c.path, "x", c.name);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, R"({"error":")" + c.error + R"("})") << c.path;
  }
  // No refusal creates the inbox folder.
  EXPECT_FALSE(fs::exists(root_ / "w/inbox"));
}

TEST_F(FileRoutes, UploadSlotsPerToken) {
  // Holding three slots for "busy" by hand fills its cap of 3. Each slot is released when its
  // optional is reset.
  std::optional<UploadSlot> a, b, c;
  ASSERT_FALSE(take_upload_slot("busy", a));
  ASSERT_FALSE(take_upload_slot("busy", b));
  ASSERT_FALSE(take_upload_slot("busy", c));
  const Response refused = upload("/tabs/0/files", "x", "f", std::string("busy"));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body,
            R"j({"error":"too many concurrent uploads from this token (3 already in flight; cap 3)"})j");
  // The cap is per token, so "other" is unaffected, and freeing one of busy's slots lets the next
  // upload through.
  EXPECT_EQ(upload("/tabs/0/files", "x", "f", std::string("other")).status, 201);
  c.reset();
  EXPECT_EQ(upload("/tabs/0/files", "x", "f", std::string("busy")).status, 201);
  a.reset();
  b.reset();
  // An upload through the route gives its slot back when it ends, so only a and b were counted and
  // nothing is left in flight.
  EXPECT_EQ(uploads_in_flight("busy"), 0u);
  // Without a token the empty text counts; its slot is given back too.
  EXPECT_EQ(upload("/tabs/0/files", "x", "f", std::nullopt).status, 201);
  EXPECT_EQ(uploads_in_flight(""), 0u);
}

TEST_F(FileRoutes, StreamedUploadHoldsItsSlotAndWritesPieceByPiece) {
  api::ResponseWriter w;
  // Starting a streamed upload writes no response yet and takes the slot at once. The bytes go to
  // a temporary file in the inbox until finish.
  std::unique_ptr<api::RouteBodyWriter> up = begin_post_files(w, state_, "/tabs/0/files", "s", "big.bin", &work_);
  ASSERT_TRUE(up);
  EXPECT_EQ(w.responses(), 0u);
  EXPECT_EQ(uploads_in_flight("s"), 1u);
  // Nothing at the name until the body is through: only the temporary file.
  EXPECT_FALSE(fs::exists(root_ / "w/inbox/big.bin"));
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "w/inbox"), fs::directory_iterator()), 1);
  // Each write appends a piece. 6 + 100000 + 5 = 100011 bytes end up in the file, which appears
  // under its name only after finish.
  EXPECT_TRUE(up->write("first,"));
  EXPECT_TRUE(up->write(std::string(100000, 'x')));
  EXPECT_TRUE(up->write(",last"));
  up->finish(w);
  const Response r = parse(w);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, R"({"bytes":100011,"path":")" + cwd() + R"(/inbox/big.bin","relpath":"inbox/big.bin"})");
  EXPECT_EQ(read_text(root_ / "w/inbox/big.bin"), "first," + std::string(100000, 'x') + ",last");
  // The slot is held by the writer object and freed when it is destroyed, not at finish.
  up.reset();
  EXPECT_EQ(uploads_in_flight("s"), 0u);

  // A body that never completes leaves no file behind, and its slot is
  // given back.
  api::ResponseWriter w2;
  // Destroying the writer before finish abandons the upload. The slot is returned at once, but the
  // temporary file is removed by the worker's child later.
  std::unique_ptr<api::RouteBodyWriter> cut = begin_post_files(w2, state_, "/tabs/0/files", "s", "cut.bin", &work_);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->write("partial"));
  cut.reset();
  EXPECT_EQ(uploads_in_flight("s"), 0u);
  // The worker's child removes its temporary file as it ends (the wait is
  // a bound, not a measure).
  const auto files = [&] { return std::distance(fs::directory_iterator(root_ / "w/inbox"), fs::directory_iterator()); };
  // Polls at most 6000 × 10 ms = 60 s for the inbox to hold only big.bin again.
  for (int i = 0; i < 6000 && files() != 1; ++i) ::usleep(10'000);
  EXPECT_EQ(files(), 1);
  // A refusal comes before any body, as a complete response.
  api::ResponseWriter w3;
  // The locked tab is refused before any body is read. The writer is null, the response is already
  // complete, and no slot stays taken.
  EXPECT_FALSE(begin_post_files(w3, state_, "/tabs/1/files", "s", "a", &work_));
  EXPECT_EQ(parse(w3).status, 423);
  EXPECT_EQ(uploads_in_flight("s"), 0u);
}

TEST_F(FileRoutes, Download) {
  // The second name holds non-ASCII bytes, a blank and quotes, to test both forms of
  // Content-Disposition.
  put("outbox/z.txt", "zzz");
  put("outbox/caf\xC3\xA9 \"x\".bin", "c");
  const Response r = get("/tabs/0/files", std::string("outbox/z.txt"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "zzz");
  EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"z.txt\"; filename*=UTF-8''z.txt");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  // The ETag is the CRC-32 of the content in hex, inside quotes.
  EXPECT_EQ(r.header("ETag"), "\"" + lib::crc32_hex(lib::crc32(std::string_view("zzz"))) + "\"");
  EXPECT_TRUE(logged(kFilesLogTarget, "API: served 3 bytes from " + cwd() + "/outbox/z.txt"));
  // The tag sent back without its quotes, substr(1, 8), still matches and answers 304.
  EXPECT_EQ(get("/tabs/0/files", std::string("outbox/z.txt"), false, std::string(r.header("ETag")).substr(1, 8))
                .status,
            304);
  // The ASCII filename drops the quotes and the non-ASCII bytes, and filename* keeps every byte
  // percent-encoded.
  EXPECT_EQ(get("/tabs/0/files", std::string("outbox/caf\xC3\xA9 \"x\".bin")).header("Content-Disposition"),
            "attachment; filename=\"caf x.bin\"; filename*=UTF-8''caf%C3%A9%20%22x%22.bin");
  // Locked tabs are served.
  EXPECT_EQ(get("/tabs/1/files", std::string("outbox/z.txt")).status, 200);

  struct Case {
    std::string path;
    std::optional<std::string> rel;
    int status;
    std::string error;
  };
  // Tab key and cwd are checked first, then the path: a missing path, a ".." component, a first
  // component other than inbox or outbox, or an absolute path is refused. A path that does not
  // exist is 404, and one that names a folder is 403.
  const Case cases[] = {
      {"/tabs/0/file", std::string("outbox/z.txt"), 404, "invalid tab key"},
      {"/tabs/7/files", std::string("outbox/z.txt"), 404, "tab index out of range"},
      {"/tabs/3/files", std::string("outbox/z.txt"), 400, "tab has no known cwd"},
      {"/tabs/0/files", std::nullopt, 400, "missing ?path=<relative-path>"},
      {"/tabs/0/files", std::string("outbox/../secret"), 400,
       "path contains ParentDir; only normal components allowed"},
      {"/tabs/0/files", std::string("docs/a"), 400,
       "path must start with inbox/ or outbox/ \xE2\x80\x94 got \\\"docs/a\\\""},
      {"/tabs/0/files", std::string("/etc/passwd"), 400, "absolute paths rejected"},
      {"/tabs/0/files", std::string("outbox/none"), 404, "file not found"},
      {"/tabs/0/files", std::string("outbox"), 403, "not a regular file"},
  };
  for (const Case& c : cases) {
    const Response e = get(c.path, c.rel);
    EXPECT_EQ(e.status, c.status) << c.rel.value_or("-");
    EXPECT_EQ(e.body, R"({"error":")" + c.error + R"("})") << c.rel.value_or("-");
  }
}

TEST_F(FileRoutes, DownloadGzipOnlyUpTo4MiB) {
  put("outbox/small.txt", std::string(10 * 1024, 's'));
  put("outbox/big.txt", std::string(5 * 1024 * 1024, 'b'));
  const Response small = get("/tabs/0/files", std::string("outbox/small.txt"), true);
  // The 10 KiB file is gzipped, and its tag gains "-gz" inside the quotes, after the 8 hex digits.
  EXPECT_EQ(small.header("Content-Encoding"), "gzip");
  EXPECT_EQ(small.header("ETag").substr(9), "-gz\"");
  // Over 4 MiB: never compressed and never copied into the buffer; the
  // head announces the file, which goes along with the answer.
  api::ResponseWriter w;
  // Past 4 MiB the body stays empty and the writer holds the file with its length. Content-Length
  // announces the full size, and no Content-Encoding is set even though gzip was asked for.
  route_get_files(w, state_, "/tabs/0/files", std::string("outbox/big.txt"), true, std::nullopt, &work_);
  const Response big = parse(w);
  EXPECT_EQ(big.status, 200);
  EXPECT_FALSE(big.has("Content-Encoding"));
  EXPECT_EQ(big.header("Content-Length"), std::to_string(5 * 1024 * 1024));
  EXPECT_TRUE(big.body.empty());
  ASSERT_TRUE(w.file());
  EXPECT_EQ(w.file()->length, 5u * 1024 * 1024);
  const std::string tag = lib::crc32_hex(lib::crc32(std::string_view(std::string(5 * 1024 * 1024, 'b'))));
  EXPECT_EQ(big.header("ETag"), "\"" + tag + "\"");
  // The large file's tag is the CRC of its whole content, and it answers 304 even with gzip asked
  // for.
  EXPECT_EQ(get("/tabs/0/files", std::string("outbox/big.txt"), true, tag).status, 304);
}

// The short form takes the file path straight from the URL below outbox/. It decodes %20 and '+'
// as a blank, and it decodes %2F before the ".." check, so an encoded climb is still refused. An
// empty name and an inbox path are refused.
TEST_F(FileRoutes, OutboxShortForm) {
  put("outbox/a/b/x.txt", "x");
  put("outbox/my file.txt", "m");
  const auto short_get = [&](const std::string& path) {
    api::ResponseWriter w;
    route_get_outbox_file(w, state_, path, false, std::nullopt, &work_);
    return parse(w);
  };
  EXPECT_EQ(short_get("/tabs/0/outbox/a/b/x.txt").body, "x");
  EXPECT_EQ(short_get("/tabs/by-id/id-open/outbox/my%20file.txt").body, "m");
  EXPECT_EQ(short_get("/tabs/0/outbox/my+file.txt").body, "m");
  EXPECT_EQ(short_get("/tabs/0/outbox/").body, R"({"error":"no file named"})");
  EXPECT_EQ(short_get("/tabs/0/outbox/..%2F..%2Fsecret").body,
            R"({"error":"path contains ParentDir; only normal components allowed"})");
  EXPECT_EQ(short_get("/tabs/0/inbox/x").body, R"({"error":"not a file path"})");
}

TEST_F(FileRoutes, Listing) {
  const auto list = [&](const std::string& path) {
    api::ResponseWriter w;
    route_get_box_listing(w, state_, path, &work_);
    return parse(w);
  };
  // A missing outbox, or a tab with no cwd, lists {"files":[],"dir":""}. An existing empty outbox
  // puts "dir" first with its path, so the tests compare the whole body exactly.
  EXPECT_EQ(list("/tabs/0/outbox").body, R"({"files":[],"dir":""})");
  EXPECT_EQ(list("/tabs/3/outbox").body, R"({"files":[],"dir":""})");
  EXPECT_EQ(list("/tabs/8/inbox").body, R"({"error":"tab index out of range"})");
  EXPECT_EQ(list("/tab/0/inbox").body, R"({"error":"invalid tab key"})");
  fs::create_directories(root_ / "w/outbox");
  EXPECT_EQ(list("/tabs/0/outbox").body, R"({"dir":")" + cwd() + R"(/outbox","files":[]})");

  put("outbox/z.txt", "zz");
  put("outbox/a/y.txt", "y");
  put("outbox/a/b/x.txt", "x");
  // A symbolic link in the outbox is left out of the listing.
  fs::create_symlink("/etc/passwd", root_ / "w/outbox/link");
  fs::last_write_time(root_ / "w/outbox/z.txt", fs::file_time_type::clock::now());
  // The locked tab may list. Entries are found at any depth and come in path order (a/b/x.txt,
  // a/y.txt, z.txt). Each entry starts with mtime, then name, path and size.
  const Response r = list("/tabs/by-id/id-locked/outbox");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  const std::string& b = r.body;
  const std::size_t x = b.find(R"("name":"x.txt","path":"a/b/x.txt","size":1})");
  const std::size_t y = b.find(R"("name":"y.txt","path":"a/y.txt","size":1})");
  const std::size_t z = b.find(R"("name":"z.txt","path":"z.txt","size":2})");
  EXPECT_TRUE(x != std::string::npos && y != std::string::npos && z != std::string::npos) << b;
  EXPECT_TRUE(x < y && y < z) << b;
  EXPECT_EQ(b.find("link"), std::string::npos);
  EXPECT_EQ(b.rfind(R"({"dir":")" + cwd() + R"(/outbox","files":[{"mtime":)", 0), 0u) << b;

  // A box that leads outside the working directory lists nothing.
  fs::create_directories(root_ / "elsewhere");
  std::ofstream(root_ / "elsewhere/e.txt") << "e";
  // An inbox that is a symbolic link to a folder outside cwd lists nothing, even though that
  // folder holds a file.
  fs::create_symlink(root_ / "elsewhere", root_ / "w/inbox");
  EXPECT_EQ(list("/tabs/0/inbox").body, R"({"files":[],"dir":""})");
}

// A request to a tab whose folder is judged unreachable is answered by that
// verdict, and told (by tab), so that the folder is looked at again: no
// verdict stands for good against a request. A reachable tab's is not told.
TEST_F(FileRoutes, ARequestToATabJudgedUnreachableIsToldForALook) {
  auto open = snapshot("id-open", "open");
  open.cwd = text(cwd());
  auto gone = snapshot("id-gone", "gone");
  gone.cwd = text(cwd());
  // id-gone carries an unreachable verdict, and the callback records each tab id that is reported
  // for another look.
  gone.cwd_reach = lib::FolderReach{lib::FolderReach::Kind::kUnreachable, {}};
  publish(state_, {open, gone});
  put("outbox/f.txt", "f");
  std::vector<std::string> told;
  work_.on_unreachable_asked([&](const std::string& tab) { told.push_back(tab); });
  for (const char* key : {"/tabs/by-id/id-open/files", "/tabs/by-id/id-gone/files"}) {
    // The download answers 404 and the upload 404 for the tab judged unreachable. The listing is
    // 200 for both tabs.
    const bool reached = std::string(key).find("open") != std::string::npos;
    EXPECT_EQ(get(key, std::string("outbox/f.txt")).status, reached ? 200 : 404) << key;
    EXPECT_EQ(upload(key, "x", std::string("u.txt")).status, reached ? 201 : 404) << key;
    api::ResponseWriter w;
    // Turns ".../files" into ".../outbox" for the listing call.
    route_get_box_listing(w, state_, std::string(key).replace(std::string(key).rfind("/files"), 6, "/outbox"), &work_);
    EXPECT_EQ(parse(w).status, 200);
  }
  // Each of the three routes reported id-gone once, and id-open was never reported.
  EXPECT_EQ(told, (std::vector<std::string>{"id-gone", "id-gone", "id-gone"}));
}

// Names that begin or end in blanks keep their trimmed display name, and
// the listed path fetches the file as stored.
TEST_F(FileRoutes, EveryListedFileDownloadsThroughItsPath) {
  // One name has a leading blank, one a trailing blank, and one sits in a folder whose name has
  // blanks on both sides.
  put("outbox/ lead.txt", "lead");
  put("outbox/trail.txt ", "trail");
  put("outbox/ sub /in.txt", "in");
  api::ResponseWriter lw;
  route_get_box_listing(lw, state_, "/tabs/0/outbox", &work_);
  const std::string listing = parse(lw).body;
  struct Case {
    std::string name;
    std::string path;
    std::string body;
  };
  const Case cases[] = {
      {"lead.txt", " lead.txt", "lead"},
      {"trail.txt", "trail.txt ", "trail"},
      {"in.txt", " sub /in.txt", "in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The listing shows the trimmed name but the path exactly as stored. That path downloads
    // through the full route, through the locked tab, and through the short form once
    // percent-encoded.
    EXPECT_NE(listing.find(R"("name":")" + c.name + R"(","path":")" + c.path + R"(")"), std::string::npos)
        << listing;
    const Response full = get("/tabs/0/files", "outbox/" + c.path);
    EXPECT_EQ(full.status, 200) << full.body;
    EXPECT_EQ(full.body, c.body);
    // The locked tab stands for a read-only viewer: the same answer.
    EXPECT_EQ(get("/tabs/1/files", "outbox/" + c.path).body, c.body);
    api::ResponseWriter sw;
    route_get_outbox_file(sw, state_, "/tabs/0/outbox/" + percent_encode_name(c.path), false, std::nullopt, &work_);
    EXPECT_EQ(parse(sw).body, c.body);
  }
}

}  // namespace
}  // namespace quorvane::api_routes

namespace quorvane::api_routes {
namespace {


// A tab whose folder does not answer: every file route answers as for a
// folder that cannot be opened, and nothing in it is made (the inbox is
// not created). Once the first request is past its bound, the next ones
// there answer at once without a request of their own.
TEST_F(FileRoutes, FolderThatDoesNotAnswerIsAnsweredWithoutIt) {
  put("outbox/a.txt", "A");
  // The held worker keeps every request it is handed. The 200 ms bound ends the wait for an answer
  // and judges the folder unreachable.
  auto handed = std::make_shared<test_support::HandedRequests>();
  box_worker::BoxWork hung(test_support::held_worker(handed, [](const box_worker::Request&) { return true; }),
                           std::chrono::milliseconds(200));
  struct Case {
    std::string name;
    std::function<void(api::ResponseWriter&)> call;
    int status;
    std::string body;
  };
  // Downloads answer 404 "cwd unreadable", the listing answers empty with 200, and the upload
  // answers 404 "inbox path unreadable".
  const Case cases[] = {
      {"download", [&](api::ResponseWriter& w) { route_get_files(w, state_, "/tabs/0/files", "outbox/a.txt", false, std::nullopt, &hung); },
       404, R"({"error":"cwd unreadable"})"},
      {"outbox file", [&](api::ResponseWriter& w) { route_get_outbox_file(w, state_, "/tabs/0/outbox/a.txt", false, std::nullopt, &hung); },
       404, R"({"error":"cwd unreadable"})"},
      {"listing", [&](api::ResponseWriter& w) { route_get_box_listing(w, state_, "/tabs/0/outbox", &hung); },
       200, R"({"files":[],"dir":""})"},
      {"upload", [&](api::ResponseWriter& w) { route_post_files(w, state_, "/tabs/0/files", "x", std::string("t"), std::string("b.txt"), &hung); },
       404, R"({"error":"inbox path unreadable"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api::ResponseWriter w;
    c.call(w);
    const Response r = parse(w);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // One request per box reached the worker: the outbox's download (the
  // short form and the listing found its verdict) and the upload.
  EXPECT_EQ(handed->count(), 2u);
  EXPECT_FALSE(fs::exists(root_ / "w/inbox"));
  EXPECT_TRUE(logged(kFilesLogTarget, "API: the folder '" + cwd() + "' did not answer within 0.2 s; the file route answers without it"));
  // Releasing the held requests lets the worker's threads finish before the test ends.
  handed->release();
}

// No child of the worker takes the request within the wait for one: every
// file route answers busy, and the folder is not judged (each request
// reaches the worker).
TEST_F(FileRoutes, ARequestNoChildTakesIsAnsweredBusy) {
  put("outbox/a.txt", "A");
  auto handed = std::make_shared<test_support::HandedRequests>();
  const std::chrono::milliseconds bound(200);
  // The waiting worker never takes a request. The second bound limits the wait for a child to take
  // one, and each call answers 503 once that bound passes.
  box_worker::BoxWork busy(test_support::waiting_worker(handed, [](const box_worker::Request&) { return true; }), bound,
                           bound);
  const std::function<void(api::ResponseWriter&)> calls[] = {
      [&](api::ResponseWriter& w) { route_get_files(w, state_, "/tabs/0/files", "outbox/a.txt", false, std::nullopt, &busy); },
      [&](api::ResponseWriter& w) { route_get_outbox_file(w, state_, "/tabs/0/outbox/a.txt", false, std::nullopt, &busy); },
      [&](api::ResponseWriter& w) { route_get_box_listing(w, state_, "/tabs/0/outbox", &busy); },
      [&](api::ResponseWriter& w) { route_post_files(w, state_, "/tabs/0/files", "x", std::string("t"), std::string("b.txt"), &busy); },
  };
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    SCOPED_TRACE(i);
    api::ResponseWriter w;
    calls[i](w);
    const Response r = parse(w);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, R"({"error":"the folder worker is busy; try again"})");
  }
  // Every call reached the worker and none left a stuck folder, so a busy answer leaves no verdict
  // behind.
  EXPECT_EQ(handed->count(), std::size(calls));
  EXPECT_EQ(busy.stuck_folders(), 0u);
  EXPECT_FALSE(fs::exists(root_ / "w/inbox"));
  EXPECT_TRUE(logged(kFilesLogTarget, "API: the folder worker took no file request in time; answered busy"));
}

// Without a worker no folder is touched: every route answers as for a
// folder that cannot be opened.
TEST_F(FileRoutes, WithoutAWorkerNoFolderIsTouched) {
  put("outbox/a.txt", "A");
  api::ResponseWriter w;
  // With a null worker the download answers "cwd unreadable" and the upload "inbox path
  // unreadable", and no inbox is created.
  route_get_files(w, state_, "/tabs/0/files", "outbox/a.txt", false, std::nullopt, nullptr);
  EXPECT_EQ(parse(w).body, R"({"error":"cwd unreadable"})");
  api::ResponseWriter u;
  route_post_files(u, state_, "/tabs/0/files", "x", std::string("t"), std::string("b.txt"), nullptr);
  EXPECT_EQ(parse(u).body, R"({"error":"inbox path unreadable"})");
  EXPECT_FALSE(fs::exists(root_ / "w/inbox"));
}

}  // namespace
}  // namespace quorvane::api_routes
