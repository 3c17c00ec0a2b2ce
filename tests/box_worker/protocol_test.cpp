// The records between the daemon and the worker's children: what one side
// writes the other reads back whole, and a record cut short is never read
// as one.
#include "box_worker/protocol.h"

#include <gtest/gtest.h>

#include "box_worker/wire.h"

namespace quorvane::box_worker {
namespace {

TEST(Protocol, RequestsAndWordsReadBackWhole) {
  // Both numbers have bits above the low 32, so a field cut to 32 bits on the wire would not
  // compare equal after the round trip.
  const lib::FolderReach reach{lib::FolderReach::Kind::kLeadsTo, {(8ull << 32) | 1, 1ull << 40}};
  // The cwd holds a blank and the text has blanks at both ends; the test expects each to come back
  // byte for byte, untrimmed.
  const Request request{Job::kDownload, "/home/a b/w", "outbox", " outbox/x.txt ", reach};
  const std::string bytes = encode_request(request);
  const std::optional<Request> back = decode_request(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->job, Job::kDownload);
  EXPECT_EQ(back->cwd, request.cwd);
  EXPECT_EQ(back->box, request.box);
  EXPECT_EQ(back->text, request.text);
  EXPECT_EQ(back->reach, reach);
  // Cut short anywhere, or with a job or a reach of no known kind: not a
  // request.
  for (std::size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(decode_request(bytes.substr(0, n))) << n;
  std::string unknown = bytes;
  // Byte 0 is overwritten here on the test's assumption that the job leads the record.
  unknown[0] = 9;
  EXPECT_FALSE(decode_request(unknown));
  std::string unknown_reach = bytes;
  // The byte 17 from the end sits just ahead of 16 trailing bytes, which is where one kind byte
  // followed by the reach's two 8-byte numbers would put the kind.
  unknown_reach[bytes.size() - 17] = 3;
  EXPECT_FALSE(decode_request(unknown_reach));

  EXPECT_EQ(read_refused(refused_record(403, "not a regular file"))->message, "not a regular file");
  EXPECT_EQ(read_refused(refused_record(403, "x"))->status, 403);
  // A length of 5 << 32 exceeds 4 GiB, so the length field must carry all 64 bits.
  const auto ready = read_download_ready(download_ready_record(5ull << 32, 0xdeadbeef, "/w/outbox/f"));
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->length, 5ull << 32);
  EXPECT_EQ(ready->crc, 0xdeadbeefu);
  EXPECT_EQ(ready->canonical, "/w/outbox/f");
  EXPECT_EQ(read_counted(counted_record(2000)), 2000u);
  EXPECT_EQ(read_finish(finish_record(7)), 7u);
  EXPECT_EQ(read_stored(stored_record(3, "/w/inbox"))->inbox, "/w/inbox");
  // A record of one word is not read as another's.
  EXPECT_FALSE(read_counted(finish_record(7)));
  // A progress record carries no status or message, so reading it as a refusal must give an empty
  // optional.
  EXPECT_FALSE(read_refused(progress_record()));
  const std::string counted = counted_record(1);
  // Dropping just the last byte of a valid counted record is enough for it to be refused.
  EXPECT_FALSE(read_counted(counted.substr(0, counted.size() - 1)));
}

// Each entry carries a name of about 204 bytes and a path of about 505, so 2000 of them come to
// roughly 1.4 MB and must be split across several records.
TEST(Protocol, ManyEntriesGoInRecordsThatEachFit) {
  std::vector<boxes::BoxEntry> entries;
  for (int i = 0; i < 2000; ++i) {
    boxes::BoxEntry e;
    e.mtime = i;
    e.name = std::string(200, 'n') + std::to_string(i);
    e.path = std::string(300, 'p') + "/" + e.name;
    e.size = static_cast<std::uint64_t>(i) * 3;
    entries.push_back(e);
  }
  std::vector<std::string> records;
  entries_records(entries, records);
  EXPECT_GT(records.size(), 1u);
  std::vector<boxes::BoxEntry> back;
  for (const std::string& r : records) {
    EXPECT_LE(r.size(), kMaxMessageBytes);
    // read_entries appends to back on each call, so reading the records in order rebuilds the
    // whole list; the size and the last entry's fields confirm that nothing was lost or reordered.
    ASSERT_TRUE(read_entries(r, back));
  }
  ASSERT_EQ(back.size(), entries.size());
  EXPECT_EQ(back[1999].path, entries[1999].path);
  EXPECT_EQ(back[1999].size, entries[1999].size);
  EXPECT_EQ(back[7].mtime, 7);
}

// 5000 failures of 100 bytes each make about 500 KB of text. The record must still fit, so only
// some failures are kept, and the last one kept tells how many more there were.
TEST(Protocol, ASweepsFailuresAreToldWithinOneRecord) {
  const std::vector<std::string> failures(5000, std::string(100, 'f'));
  const std::string record = swept_record(2, failures);
  EXPECT_LE(record.size(), kMaxMessageBytes);
  const std::optional<Swept> swept = read_swept(record);
  ASSERT_TRUE(swept);
  EXPECT_EQ(swept->removed, 2u);
  ASSERT_GT(swept->failures.size(), 1u);
  EXPECT_LT(swept->failures.size(), failures.size());
  EXPECT_NE(swept->failures.back().find(" more"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::box_worker
