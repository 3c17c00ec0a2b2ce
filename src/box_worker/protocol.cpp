/*
 * Builds and parses the records passed between the daemon and the worker child. Each record starts
 * with a one-byte word naming its kind, followed by fields that RecordWriter writes and
 * RecordReader reads back in the same order. The daemon's request goes out through encode_request
 * and is rebuilt by decode_request. Each answer has a builder here, and those with fields also
 * have a read_ parser. Every parser checks the word first and fails on a missing field or on bytes
 * left over.
 */
#include "box_worker/protocol.h"

#include "box_worker/wire.h"

namespace quorvane::box_worker {
namespace {

// Starts a record with its word byte; the builders chain their fields onto the writer this
// returns.
RecordWriter word(Word w) {
  RecordWriter r;
  r.u8(static_cast<std::uint8_t>(w));
  return r;
}

// A reader past the record's word, when the record is of word `w`.
std::optional<RecordReader> reader_of(std::string_view record, Word w) {
  // A record of another word, or an empty one, is refused here before any field is read.
  if (word_of(record) != w) return std::nullopt;
  RecordReader r(record);
  std::uint8_t skip = 0;
  r.u8(skip);
  return r;
}

// Room a record keeps for an entry beyond its texts.
constexpr std::size_t kEntryFixedBytes = 8 + 4 + 4 + 8;
// What a record of entries starts with: its word and the count.
constexpr std::size_t kEntriesHeadBytes = 1 + 4;

}  // namespace

std::string encode_request(const Request& r) {
  RecordWriter w;
  // The fields go out in the exact order decode_request reads them: job, cwd, box, text, reach
  // kind, then the folder identity's device and inode.
  w.u8(static_cast<std::uint8_t>(r.job)).text(r.cwd).text(r.box).text(r.text);
  w.u8(static_cast<std::uint8_t>(r.reach.kind)).u64(r.reach.identity.dev).u64(r.reach.identity.ino);
  return w.bytes();
}

std::optional<Request> decode_request(std::string_view bytes) {
  RecordReader r(bytes);
  Request out;
  std::uint8_t job = 0;
  std::uint8_t reach = 0;
  if (!r.u8(job) || !r.text(out.cwd) || !r.text(out.box) || !r.text(out.text) || !r.u8(reach) ||
      !r.u64(out.reach.identity.dev) || !r.u64(out.reach.identity.ino) || !r.whole()) {
    return std::nullopt;
  }
  // Any byte up to kUnreachable's value is taken as a reach kind, and any byte from kDownload's
  // value through kSweep's is taken as a job; other bytes never become enum values.
  if (reach > static_cast<std::uint8_t>(lib::FolderReach::Kind::kUnreachable)) return std::nullopt;
  out.reach.kind = static_cast<lib::FolderReach::Kind>(reach);
  if (job < static_cast<std::uint8_t>(Job::kDownload) || job > static_cast<std::uint8_t>(Job::kSweep)) {
    return std::nullopt;
  }
  out.job = static_cast<Job>(job);
  return out;
}

// The first byte is cast without a range check, so the caller may get a Word that matches none of
// the named words.
std::optional<Word> word_of(std::string_view record) {
  if (record.empty()) return std::nullopt;
  return static_cast<Word>(static_cast<std::uint8_t>(record[0]));
}

std::string progress_record() { return word(Word::kProgress).bytes(); }

std::string taken_record() { return word(Word::kTaken).bytes(); }

std::string elsewhere_record() { return word(Word::kElsewhere).bytes(); }

std::string refused_record(std::uint16_t status, std::string_view message) {
  return word(Word::kRefused).u16(status).text(message).bytes();
}

std::string download_ready_record(std::uint64_t length, std::uint32_t crc, std::string_view canonical) {
  return word(Word::kDownloadReady).u64(length).u32(crc).text(canonical).bytes();
}

std::string finish_record(std::uint64_t length) { return word(Word::kFinish).u64(length).bytes(); }

std::string counted_record(std::uint64_t count) { return word(Word::kCounted).u64(count).bytes(); }

std::string stored_record(std::uint64_t bytes, std::string_view inbox) {
  return word(Word::kStored).u64(bytes).text(inbox).bytes();
}

std::string swept_record(std::uint64_t removed, const std::vector<std::string>& failures) {
  RecordWriter w = word(Word::kSwept);
  w.u64(removed);
  // Only what fits one record is told; the rest is counted in the last line.
  std::vector<std::string_view> told;
  // The size starts with the word (1), the removed count (8) and the line count (4), and each
  // failure told adds its 4-byte length and its text. The 64 bytes kept free leave room for the
  // closing count line. With 5 failures of which 3 fit, the line count is 4: three failures, then
  // "2 more".
  std::size_t size = 1 + 8 + 4;
  for (const std::string& f : failures) {
    if (size + 4 + f.size() + 64 > kMaxMessageBytes) break;
    size += 4 + f.size();
    told.push_back(f);
  }
  std::string more;
  if (told.size() < failures.size()) more = std::to_string(failures.size() - told.size()) + " more";
  w.u32(static_cast<std::uint32_t>(told.size() + (more.empty() ? 0 : 1)));
  for (std::string_view f : told) w.text(f);
  if (!more.empty()) w.text(more);
  return w.bytes();
}

// Splits the listing into kEntries records of consecutive entries in their given order, each kept
// within kMaxMessageBytes unless one entry alone exceeds it; the entries are appended to `out`.
void entries_records(const std::vector<boxes::BoxEntry>& entries, std::vector<std::string>& out) {
  std::size_t at = 0;
  while (at < entries.size()) {
    std::size_t end = at;
    std::size_t size = kEntriesHeadBytes;
    while (end < entries.size()) {
      // An entry costs its fixed fields plus both texts. The first entry of a record is always
      // taken, so each pass moves `at` forward.
      const std::size_t one = kEntryFixedBytes + entries[end].name.size() + entries[end].path.size();
      // An entry is never larger than a record (names and paths are bounded
      // by the file system), so a record always takes at least one.
      if (end > at && size + one > kMaxMessageBytes) break;
      size += one;
      ++end;
    }
    RecordWriter w = word(Word::kEntries);
    w.u32(static_cast<std::uint32_t>(end - at));
    for (std::size_t i = at; i < end; ++i) {
      const boxes::BoxEntry& e = entries[i];
      w.i64(e.mtime).text(e.name).text(e.path).u64(e.size);
    }
    out.push_back(w.bytes());
    at = end;
  }
}

std::optional<Refused> read_refused(std::string_view record) {
  auto r = reader_of(record, Word::kRefused);
  Refused out;
  if (!r || !r->u16(out.status) || !r->text(out.message) || !r->whole()) return std::nullopt;
  return out;
}

std::optional<DownloadReady> read_download_ready(std::string_view record) {
  auto r = reader_of(record, Word::kDownloadReady);
  DownloadReady out;
  if (!r || !r->u64(out.length) || !r->u32(out.crc) || !r->text(out.canonical) || !r->whole()) return std::nullopt;
  return out;
}

std::optional<std::uint64_t> read_finish(std::string_view record) {
  auto r = reader_of(record, Word::kFinish);
  std::uint64_t n = 0;
  if (!r || !r->u64(n) || !r->whole()) return std::nullopt;
  return n;
}

std::optional<std::uint64_t> read_counted(std::string_view record) {
  auto r = reader_of(record, Word::kCounted);
  std::uint64_t n = 0;
  if (!r || !r->u64(n) || !r->whole()) return std::nullopt;
  return n;
}

std::optional<Stored> read_stored(std::string_view record) {
  auto r = reader_of(record, Word::kStored);
  Stored out;
  if (!r || !r->u64(out.bytes) || !r->text(out.inbox) || !r->whole()) return std::nullopt;
  return out;
}

std::optional<Swept> read_swept(std::string_view record) {
  auto r = reader_of(record, Word::kSwept);
  Swept out;
  std::uint32_t n = 0;
  // The count includes the "N more" line that swept_record may add, so that line comes back as one
  // more failure string.
  if (!r || !r->u64(out.removed) || !r->u32(n)) return std::nullopt;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::string f;
    if (!r->text(f)) return std::nullopt;
    out.failures.push_back(std::move(f));
  }
  if (!r->whole()) return std::nullopt;
  return out;
}

// Entries are appended to `out`, which is not cleared. On a false return, the entries read before
// the bad field stay in it.
bool read_entries(std::string_view record, std::vector<boxes::BoxEntry>& out) {
  auto r = reader_of(record, Word::kEntries);
  std::uint32_t n = 0;
  if (!r || !r->u32(n)) return false;
  for (std::uint32_t i = 0; i < n; ++i) {
    boxes::BoxEntry e;
    if (!r->i64(e.mtime) || !r->text(e.name) || !r->text(e.path) || !r->u64(e.size)) return false;
    out.push_back(std::move(e));
  }
  return r->whole();
}

}  // namespace quorvane::box_worker
