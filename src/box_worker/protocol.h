// What the daemon asks of the worker and what the worker's child answers.
//
// The daemon makes a socket pair per request, writes the request record on
// its end and hands the other end to the worker (lib's control socket,
// worker_link.h), which hands it to one of its children (jobs.h).
// The child's words come on that socket in order: first "taken" as soon as
// a child has the request (before it touches the folder), then any number
// of progress words while it works, then one final word (a refusal, or the
// job's answer). Until "taken" the request only waits for a free child,
// which says nothing about its folder. A download's bytes, and an upload's, go through a pipe whose
// far end comes beside the "ready" word.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "boxes/box_walk.h"
#include "lib/folder_reach.h"

namespace quorvane::box_worker {

// The worker's process name, which its children keep.
inline constexpr char kWorkerName[] = "quorvane-boxes";

// A child at work says so at least this often, so that a slow folder that
// still answers is told from one that stopped.
inline constexpr std::chrono::milliseconds kProgressEvery{250};

// Downloads up to this size are read whole by the child (and by the
// daemon, which may compress them); larger ones are streamed.
inline constexpr std::uint64_t kWholeBodyMax = 4ull * 1024 * 1024;

enum class Job : std::uint8_t {
  kDownload = 1,  // `box`'s file at `text` (the requested path, as sent)
  kList = 2,      // the files of `box`
  kUpload = 3,    // a file named `text` (a clean base name) into the inbox
  kCount = 4,     // the regular files under `box`
  kSweep = 5,     // the unfinished uploads in the inbox
};

struct Request {
  Job job = Job::kCount;
  std::string cwd;   // the tab's working directory, as the tab has it
  std::string box;   // "inbox" or "outbox" (the sweep: "inbox")
  std::string text;  // the requested path, or the upload's name
  // What the opened `cwd` is held to (boxes::open_cwd).
  lib::FolderReach reach;
};

std::string encode_request(const Request& r);
std::optional<Request> decode_request(std::string_view bytes);

enum class Word : std::uint8_t {
  kProgress = 1,       // still at work
  kRefused = 2,        // u16 status, text message: the route's refusal
  kDownloadReady = 3,  // u64 length, u32 CRC-32, text canonical path; the pipe's read end beside it
  kEntries = 4,        // u32 n, then n × (i64 mtime, text name, text path, u64 size)
  kListed = 5,         // the listing is over (after its entries)
  kNoBox = 6,          // the box cannot be listed: the listing is empty
  kUploadReady = 7,    // the temporary file is made; the pipe's write end beside it
  kStored = 8,         // u64 bytes, text the inbox's resolved path
  kCounted = 9,        // u64 count
  kSwept = 10,         // u64 removed, u32 n, then n × text failure
  kFinish = 11,        // from the daemon: the upload's body is whole; u64 its length
  kTaken = 12,         // a child has the request and starts on it
  // Before the answer: the tab's folder, opened by its path, is not the
  // folder the request holds it to (its path leads elsewhere now).
  kElsewhere = 13,
};

// The first byte of a record: its word, or none for an empty record.
std::optional<Word> word_of(std::string_view record);

std::string progress_record();
std::string taken_record();
std::string elsewhere_record();
std::string refused_record(std::uint16_t status, std::string_view message);
std::string download_ready_record(std::uint64_t length, std::uint32_t crc, std::string_view canonical);
std::string finish_record(std::uint64_t length);
std::string counted_record(std::uint64_t count);
std::string stored_record(std::uint64_t bytes, std::string_view inbox);
std::string swept_record(std::uint64_t removed, const std::vector<std::string>& failures);

// Entries go in records of at most kMaxMessageBytes; appends the records
// that carry `entries` to `out`.
void entries_records(const std::vector<boxes::BoxEntry>& entries, std::vector<std::string>& out);

struct Refused {
  std::uint16_t status = 0;
  std::string message;
};
struct DownloadReady {
  std::uint64_t length = 0;
  std::uint32_t crc = 0;
  std::string canonical;
};
struct Stored {
  std::uint64_t bytes = 0;
  std::string inbox;
};
struct Swept {
  std::uint64_t removed = 0;
  std::vector<std::string> failures;
};

// Each reads a record of its word; none when the record is not one whole.
std::optional<Refused> read_refused(std::string_view record);
std::optional<DownloadReady> read_download_ready(std::string_view record);
std::optional<std::uint64_t> read_finish(std::string_view record);
std::optional<std::uint64_t> read_counted(std::string_view record);
std::optional<Stored> read_stored(std::string_view record);
std::optional<Swept> read_swept(std::string_view record);
// Appends the entries of an entries record; false when it is not one whole.
bool read_entries(std::string_view record, std::vector<boxes::BoxEntry>& out);

}  // namespace quorvane::box_worker
