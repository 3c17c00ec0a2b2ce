/*
 * Turns per-tab state values to and from JSON text and moves them through a tab's state files
 * below a state root. Every loader goes through whole_value, which is the acceptance test
 * load_value hands to lib::load_per_tab_state for each copy it reads. Savers derive the state
 * folder and target path from the root and tab name, then give the JSON text to the atomic writer;
 * only the screen text is streamed in pieces. An opened output state reads just a tail, through
 * descriptors opened earlier.
 */
#include "storage/per_tab_files.h"

#include "model/json_record.h"
#include "model/json_writer.h"

namespace quorvane::storage {
namespace fs = std::filesystem;

namespace {

template <class T>
std::optional<T> whole_value(std::string_view text) {
  T out{};
  // A truthy result from decode_json counts as failure, so any text that does not decode gives
  // nothing rather than a partly filled value.
  if (model::decode_json<T>(text, out)) return std::nullopt;
  return out;
}

template <class T>
std::optional<T> load_value(const fs::path& path, lib::StateFs& sfs, const lib::PerTabStandIns& stand_ins = {}) {
  std::optional<T> value;
  lib::load_per_tab_state(
      path,
      [&](const std::string& text) {
        // Each copy read overwrites value, so a failed main file leaves nullopt until a later copy
        // decodes.
        value = whole_value<T>(text);
        // Returning false lets load_per_tab_state go on to the next copy.
        return value.has_value();
      },
      sfs, stand_ins);
  return value;
}

}  // namespace

std::optional<std::string> json_string_from_text(std::string_view text) { return whole_value<std::string>(text); }

std::optional<model::TokenUsage> token_usage_from_json(std::string_view text) {
  return whole_value<model::TokenUsage>(text);
}

std::optional<double> json_f64_from_text(std::string_view text) { return whole_value<double>(text); }

std::string number_state_text(double value) { return model::write_json(value); }

void save_number_state(const fs::path& dir, const fs::path& target, double value, lib::StateFs& sfs) {
  // The folder is passed beside the target so the atomic writer can handle the folder the file is
  // renamed into.
  lib::write_json_atomic(dir, target, number_state_text(value), sfs);
}

std::string tokens_state_text(const model::TokenUsage& tokens) { return model::write_json(tokens); }

void save_output_state(const fs::path& state_root, std::string_view tab_name, std::string_view text,
                       lib::StateFs& sfs, lib::FolderSync folder) {
  // A screen text runs to tens of MB: it is escaped into the file piece by
  // piece, never copied whole once more.
  lib::write_json_atomic_pieces(
      lib::per_tab_state_dir(state_root), lib::output_state_path(state_root, tab_name),
      [text](const lib::StatePut& put) { (void)model::json_string_pieces(text, put); }, sfs, folder);
}

void save_tokens_state(const fs::path& state_root, std::string_view tab_name, const model::TokenUsage& tokens,
                       lib::StateFs& sfs) {
  lib::write_json_atomic(lib::per_tab_state_dir(state_root), lib::tokens_state_path(state_root, tab_name),
                         tokens_state_text(tokens), sfs);
}

void save_uptime_state(const fs::path& state_root, std::string_view tab_name, double seconds, lib::StateFs& sfs) {
  save_number_state(lib::per_tab_state_dir(state_root), lib::uptime_state_path(state_root, tab_name), seconds, sfs);
}

void save_power_state(const fs::path& state_root, std::string_view tab_name, double watt_hours, lib::StateFs& sfs) {
  save_number_state(lib::per_tab_state_dir(state_root), lib::power_state_path(state_root, tab_name), watt_hours, sfs);
}

std::optional<std::string> load_output_state(const fs::path& state_root, std::string_view tab_name, lib::StateFs& sfs) {
  return load_value<std::string>(lib::output_state_path(state_root, tab_name), sfs);
}

OpenedOutputState open_output_state(const fs::path& state_root, std::string_view tab_name,
                                    const lib::PerTabStandIns& stand_ins) {
  // The files are opened now and read later by read_tail, so a later rename of the tab does not
  // change what is read.
  return OpenedOutputState{lib::open_per_tab_state(lib::output_state_path(state_root, tab_name), stand_ins)};
}

std::optional<std::string> OpenedOutputState::read_tail(const KeepTail& keep, std::uint64_t max_bytes,
                                                       const ReadAt& read_at) const {
  std::optional<std::string> value;
  // The callback runs per opened copy; a tail that fails to decode returns false, so the next copy
  // is tried and value ends as the last attempt's result.
  files.load_from([&](int fd) {
    value = read_json_string_tail(fd, keep, max_bytes, read_at);
    return value.has_value();
  });
  return value;
}

std::optional<model::TokenUsage> load_tokens_state(const fs::path& state_root, std::string_view tab_name,
                                                   lib::StateFs& sfs, const lib::PerTabStandIns& stand_ins) {
  return load_value<model::TokenUsage>(lib::tokens_state_path(state_root, tab_name), sfs, stand_ins);
}

// The same reader serves both uptime and power files, since each holds one JSON number.
std::optional<double> load_number_state(const fs::path& path, lib::StateFs& sfs,
                                        const lib::PerTabStandIns& stand_ins) {
  return load_value<double>(path, sfs, stand_ins);
}

}  // namespace quorvane::storage
