// Any bytes as a JSON document.
//
// Invariants beyond "no crash":
// - a document the reader accepts, written back by the writer (compact and
//   pretty), reads back to the same value, and writing that again gives the
//   same text;
// - reading the same bytes as a stream in small chunks gives the same
//   outcome as reading the whole text: the same value, or the same error
//   text with the same position.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "model/json_reader.h"
#include "model/json_record.h"
#include "model/json_value.h"
#include "model/json_writer.h"

namespace qm = quorvane::model;
namespace qf = quorvane::fuzz;

namespace {

quorvane::lib::Result<qm::JsonValue> read_in_chunks(std::string_view text, std::size_t chunk) {
  std::size_t pos = 0;
  qm::JsonFunctionSource source([&](char* buf, std::size_t cap) -> quorvane::lib::Result<std::size_t> {
    std::size_t n = text.size() - pos;
    if (n > cap) n = cap;
    if (n > chunk) n = chunk;
    std::memcpy(buf, text.data() + pos, n);
    pos += n;
    return n;
  });
  return qm::read_json_stream<qm::JsonValue>(source);
}

void check_round_trip(const qm::JsonValue& v, qm::JsonStyle style) {
  const std::string written = qm::write_json_value(v, style);
  auto again = qm::parse_json_value(written);
  qf::check(again.ok(), "the reader refuses what the writer wrote",
            again.ok() ? std::string_view{} : std::string_view(again.error().message));
  qf::check(again.value() == v, "written value reads back different", written);
  qf::check(qm::write_json_value(again.value(), style) == written, "writing the value read back changes the text",
            written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = qf::as_text(data, size);
  auto whole = qm::parse_json_value(text);

  const std::size_t chunk = 1 + (size % 7);
  auto streamed = read_in_chunks(text, chunk);
  qf::check(whole.ok() == streamed.ok(), "whole text and stream disagree on acceptance");
  if (whole.ok()) {
    qf::check(whole.value() == streamed.value(), "whole text and stream read different values");
    check_round_trip(whole.value(), qm::JsonStyle::kCompact);
    check_round_trip(whole.value(), qm::JsonStyle::kPretty);
  } else {
    qf::check(whole.error().message == streamed.error().message, "whole text and stream report different errors",
              whole.error().message + " | " + streamed.error().message);
  }
  return 0;
}
