#include "lib/per_tab_files.h"

#include "model/json_record.h"

namespace quorvane::lib {
namespace fs = std::filesystem;

namespace {

template <class T>
std::optional<T> whole_value(std::string_view text) {
  T out{};
  if (model::decode_json<T>(text, out)) return std::nullopt;
  return out;
}

template <class T>
std::optional<T> load_value(const fs::path& path, StateFs& sfs) {
  std::optional<T> value;
  load_per_tab_state(
      path,
      [&](const std::string& text) {
        value = whole_value<T>(text);
        return value.has_value();
      },
      sfs);
  return value;
}

}  // namespace

std::optional<std::string> json_string_from_text(std::string_view text) { return whole_value<std::string>(text); }

std::optional<model::TokenUsage> token_usage_from_json(std::string_view text) {
  return whole_value<model::TokenUsage>(text);
}

std::optional<double> json_f64_from_text(std::string_view text) { return whole_value<double>(text); }

std::string number_state_text(double value) { return model::write_json(value); }

void save_number_state(const fs::path& dir, const fs::path& target, double value, StateFs& sfs) {
  write_json_atomic(dir, target, number_state_text(value), sfs);
}

void save_output_state(const fs::path& state_root, std::string_view tab_name, std::string_view text, StateFs& sfs) {
  std::string bytes;
  model::append_json_string(bytes, text);
  write_json_atomic(per_tab_state_dir(state_root), output_state_path(state_root, tab_name), bytes, sfs);
}

void save_tokens_state(const fs::path& state_root, std::string_view tab_name, const model::TokenUsage& tokens,
                       StateFs& sfs) {
  write_json_atomic(per_tab_state_dir(state_root), tokens_state_path(state_root, tab_name),
                    model::write_json(tokens), sfs);
}

void save_uptime_state(const fs::path& state_root, std::string_view tab_name, double seconds, StateFs& sfs) {
  save_number_state(per_tab_state_dir(state_root), uptime_state_path(state_root, tab_name), seconds, sfs);
}

void save_power_state(const fs::path& state_root, std::string_view tab_name, double watt_hours, StateFs& sfs) {
  save_number_state(per_tab_state_dir(state_root), power_state_path(state_root, tab_name), watt_hours, sfs);
}

std::optional<std::string> load_output_state(const fs::path& state_root, std::string_view tab_name, StateFs& sfs) {
  return load_value<std::string>(output_state_path(state_root, tab_name), sfs);
}

std::optional<model::TokenUsage> load_tokens_state(const fs::path& state_root, std::string_view tab_name,
                                                   StateFs& sfs) {
  return load_value<model::TokenUsage>(tokens_state_path(state_root, tab_name), sfs);
}

std::optional<double> load_number_state(const fs::path& path, StateFs& sfs) { return load_value<double>(path, sfs); }

}  // namespace quorvane::lib
