// JSON engine throughput on a 1 MiB tabs.json-like document: reading it into
// records (every field, and the six-field TabInfo view that skips the rest),
// into a value tree, and writing it back pretty and compact.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/json_record.h"
#include "model/tab_info.h"

namespace {

using namespace quorvane::model;

struct BenchTokens {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  static const JsonRecordSpec<BenchTokens>& json_spec() {
    static const JsonRecordSpec<BenchTokens> spec("BenchTokens", required_field("input", &BenchTokens::input),
                                                  required_field("output", &BenchTokens::output));
    return spec;
  }
};

// Shaped like a saved tab: texts, numbers, flags, maps, lists, a nested record.
struct BenchTab {
  std::string id;
  std::string name;
  std::optional<std::string> cwd;
  std::optional<std::uint64_t> last_used_at;
  std::optional<std::string> output;
  std::optional<double> uptime_secs;
  std::optional<double> energy_wh;
  std::optional<BenchTokens> tokens;
  bool colors_enabled = true;
  std::map<std::string, std::string> tab_env;
  std::map<std::string, std::string> meta;
  std::optional<std::uint16_t> pinned_cols;
  std::string share_token_rw;
  bool locked = false;
  std::vector<std::string> net_allow_domains;
  std::optional<std::string> badge;

  static const JsonRecordSpec<BenchTab>& json_spec() {
    static const JsonRecordSpec<BenchTab> spec(
        "BenchTab", defaulted_field("id", &BenchTab::id), required_field("name", &BenchTab::name),
        optional_field("cwd", &BenchTab::cwd),
        optional_field("last_used_at", &BenchTab::last_used_at).left_off().omit_when_empty(),
        optional_field("output", &BenchTab::output).left_off().omit_when_empty(),
        optional_field("uptime_secs", &BenchTab::uptime_secs).left_off().omit_when_empty(),
        optional_field("energy_wh", &BenchTab::energy_wh).left_off().omit_when_empty(),
        optional_field("tokens", &BenchTab::tokens).left_off().omit_when_empty(),
        defaulted_field("colors_enabled", &BenchTab::colors_enabled, true).omit_when_default(),
        defaulted_field("tab_env", &BenchTab::tab_env).omit_when_empty(),
        defaulted_field("meta", &BenchTab::meta).omit_when_empty(),
        optional_field("pinned_cols", &BenchTab::pinned_cols).left_off().omit_when_empty(),
        defaulted_field("share_token_rw", &BenchTab::share_token_rw).omit_when_empty(),
        defaulted_field("locked", &BenchTab::locked).omit_when_default(),
        defaulted_field("net_allow_domains", &BenchTab::net_allow_domains).omit_when_empty(),
        optional_field("badge", &BenchTab::badge).left_off().omit_when_empty());
    return spec;
  }
};

struct BenchState {
  std::vector<BenchTab> tabs;
  std::uint64_t active = 0;
  static const JsonRecordSpec<BenchState>& json_spec() {
    static const JsonRecordSpec<BenchState> spec("BenchState", required_field("tabs", &BenchState::tabs),
                                                 required_field<JsonUsizeCodec>("active", &BenchState::active));
    return spec;
  }
};

struct BenchTabList {
  std::vector<TabInfo> tabs;
  static const JsonRecordSpec<BenchTabList>& json_spec() {
    static const JsonRecordSpec<BenchTabList> spec("BenchTabList", required_field("tabs", &BenchTabList::tabs));
    return spec;
  }
};

BenchState make_state(std::size_t target_bytes) {
  BenchState s;
  for (int i = 0; write_json(s, JsonStyle::kPretty).size() < target_bytes; ++i) {
    for (int k = 0; k < 16; ++k, ++i) {
      BenchTab t;
      t.id = "3f1c2a9e-8b7d-4c6e-9f0a-" + std::to_string(100000000000 + i);
      t.name = "Terminal " + std::to_string(i);
      t.cwd = "/home/user/projects/repo-" + std::to_string(i % 17);
      t.last_used_at = 1765540000000ull + i;
      t.output = "$ make test\nok " + std::to_string(i) + "\tpassed \"all\" \xc3\xa9\n$ ";
      for (int l = 0; l < 20; ++l) *t.output += "line of output text " + std::to_string(l) + "\n";
      t.uptime_secs = 3600.25 * (i % 9 + 1);
      t.energy_wh = 0.0125 * (i % 11 + 1);
      t.tokens = BenchTokens{12345ull * i, 678ull * i};
      t.tab_env = {{"EDITOR", "vim"}, {"LANG", "C.UTF-8"}};
      t.meta = {{"task", "t-" + std::to_string(i)}};
      t.pinned_cols = 120;
      t.share_token_rw = "rw-0123456789abcdef0123456789abcdef";
      t.net_allow_domains = {"github.com", "pypi.org", "crates.io"};
      t.badge = "B" + std::to_string(i % 7);
      s.tabs.push_back(std::move(t));
    }
  }
  return s;
}

template <class F>
double best_ms(int reps, F f) {
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

void report(const char* what, std::size_t bytes, double ms) {
  std::printf("%-44s %8.3f ms  %8.1f MiB/s\n", what, ms, bytes / (1024.0 * 1024.0) / (ms / 1000.0));
}

class MemorySource : public JsonByteSource {
 public:
  explicit MemorySource(const std::string& s) : s_(s) {}
  quorvane::lib::Result<std::size_t> read(char* buf, std::size_t cap) override {
    std::size_t n = std::min(cap, s_.size() - pos_);
    s_.copy(buf, n, pos_);
    pos_ += n;
    return n;
  }

 private:
  const std::string& s_;
  std::size_t pos_ = 0;
};

}  // namespace

int main() {
  const BenchState state = make_state(1 << 20);
  const std::string pretty = write_json(state, JsonStyle::kPretty);
  const std::string compact = write_json(state);
  std::printf("document: %zu tabs, %zu bytes pretty, %zu bytes compact\n", state.tabs.size(), pretty.size(),
              compact.size());
  const int reps = 30;
  volatile std::size_t sink = 0;

  report("read records (pretty text)", pretty.size(), best_ms(reps, [&] {
           auto r = read_json<BenchState>(pretty);
           sink = sink + r->tabs.size();
         }));
  report("read records (byte stream, 64 KiB chunks)", pretty.size(), best_ms(reps, [&] {
           MemorySource src(pretty);
           auto r = read_json_stream<BenchState>(src);
           sink = sink + r->tabs.size();
         }));
  report("read TabInfo list, other keys skipped", pretty.size(), best_ms(reps, [&] {
           auto r = read_json<BenchTabList>(pretty);
           sink = sink + r->tabs.size();
         }));
  report("read value tree", pretty.size(), best_ms(reps, [&] {
           auto r = parse_json_value(pretty);
           sink = sink + r->size();
         }));
  report("write records pretty", pretty.size(), best_ms(reps, [&] {
           std::string s = write_json(state, JsonStyle::kPretty);
           sink = sink + s.size();
         }));
  report("write records compact", compact.size(), best_ms(reps, [&] {
           std::string s = write_json(state);
           sink = sink + s.size();
         }));
  const JsonValue tree = *parse_json_value(pretty);
  report("write value tree pretty", pretty.size(), best_ms(reps, [&] {
           std::string s = write_json_value(tree, JsonStyle::kPretty);
           sink = sink + s.size();
         }));
  return 0;
}
