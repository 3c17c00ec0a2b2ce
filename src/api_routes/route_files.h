// The inbox and outbox file routes: upload into the inbox, download of a
// file of either box by path, the outbox short form, and the listing of a
// box. They queue nothing; the tab's folder is worked on by the folder
// worker's children (box_worker/box_work.h), confined to the tab's boxes,
// and this process only waits for their words within a bound.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/routes.h"
#include "api/writers.h"
#include "daemon_state/shared_state.h"
#include "box_worker/box_work.h"

namespace quorvane::api_routes {

inline constexpr std::string_view kFilesSuffix = "/files";
inline constexpr std::string_view kOutboxMarker = "/outbox/";
inline constexpr std::string_view kMissingUploadName = "missing or invalid ?name=<basename>";
inline constexpr std::string_view kMissingDownloadPath = "missing ?path=<relative-path>";
inline constexpr std::string_view kNotAFilePath = "not a file path";
inline constexpr std::string_view kNoFileNamed = "no file named";
inline constexpr std::string_view kTabIsLocked = "tab is locked";
inline constexpr std::string_view kDownloadType = "application/octet-stream";
inline constexpr std::string_view kNoSniffLine = "X-Content-Type-Options: nosniff\r\n";
inline constexpr std::string_view kFallbackDownloadName = "download";
inline constexpr std::string_view kEmptyListing = R"({"files":[],"dir":""})";
// A tab's folder that did not answer within the bound (placeholders: the
// tab's folder, the bound in seconds): the route answers as for a folder
// that cannot be opened.
inline constexpr std::string_view kFolderNoAnswerLog =
    "API: the folder '{}' did not answer within {} s; the file route answers without it";
// Neither the folder worker nor a child of it took the request in the time
// set for that: the route answers 503 with this, and says nothing of the
// folder.
inline constexpr std::string_view kFolderWorkerBusy = "the folder worker is busy; try again";
// Logged for such a request.
inline constexpr std::string_view kFolderWorkerBusyLog =
    "API: the folder worker took no file request in time; answered busy";
// Downloads up to this size may be gzip-compressed and are answered from
// memory; larger files are sent as their bytes come from the worker.
inline constexpr std::uint64_t kDownloadInMemoryMax = box_worker::kWholeBodyMax;

// The ASCII file name of the Content-Disposition header: printable ASCII
// from space to tilde, without '"' and '\'; everything else dropped.
std::string download_file_name(std::string_view name);

// Every byte but ASCII letters, digits and "-._~" as "%" and two upper-case
// hex digits.
std::string percent_encode_name(std::string_view name);

// The Content-Disposition line (with CR LF) of a download named `name`.
std::string content_disposition_line(std::string_view name);

// POST /tabs/<key>/files?name=<basename>, its body taken piece by piece:
// the steps before the body (upload slot, tab, lock, cwd, name, inbox and
// its temporary file) either answer the request and give null, or give the
// writer the body goes to. The slot is held until the writer is destroyed.
//
// Every file route works on the tab's folder through `work`, waiting its
// bound at most for each sign of life (not at all for a folder whose earlier
// request is stuck); a folder that does not answer is answered as one that
// cannot be opened: downloads 404 "cwd unreadable", listings the empty
// listing, uploads 404 "inbox path unreadable" (no inbox made). A request
// that no child of the worker took within the wait for one is answered 503
// kFolderWorkerBusy, whatever the route. Without `work` every folder counts
// as not answering.
std::unique_ptr<api::RouteBodyWriter> begin_post_files(api::ResponseWriter& w, daemon_state::SharedState& state,
                                                       std::string_view path, const std::optional<std::string>& token,
                                                       const std::optional<std::string>& name,
                                                       box_worker::BoxWork* work = nullptr);

// POST /tabs/<key>/files?name=<basename> with the whole body at hand.
void route_post_files(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                      std::string_view body, const std::optional<std::string>& token,
                      const std::optional<std::string>& name, box_worker::BoxWork* work = nullptr);

// GET /tabs/<key>/files?path=<relative path>
void route_get_files(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                     const std::optional<std::string>& rel_path, bool accepts_gzip,
                     const std::optional<std::string>& if_none_match, box_worker::BoxWork* work = nullptr);

// GET /tabs/<key>/outbox/<name>
void route_get_outbox_file(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                           bool accepts_gzip, const std::optional<std::string>& if_none_match,
                           box_worker::BoxWork* work = nullptr);

// GET /tabs/<key>/outbox and GET /tabs/<key>/inbox
void route_get_box_listing(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                           box_worker::BoxWork* work = nullptr);

}  // namespace quorvane::api_routes
