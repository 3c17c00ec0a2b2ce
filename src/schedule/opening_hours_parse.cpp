// Recursive-descent parser for the opening_hours subset documented in
// opening_hours.h. Positions in messages count characters from 1.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "schedule/opening_hours.h"

namespace quorvane::schedule {
namespace {

// Index 0 is Monday. weekday_at returns these indices, and parse_weekdays uses them as bit
// positions, so bit 0 is Mo and bit 6 is Su.
constexpr std::array<std::string_view, 7> kWeekdayNames = {"Mo", "Tu", "We", "Th", "Fr", "Sa", "Su"};
// month_at returns index + 1, so months run from 1 to 12 and 0 means no month name.
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// The highest day accepted in each month, indexed by month - 1. February allows 29 whatever the
// year.
constexpr std::array<int, 12> kMaxMonthDays = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
// At most this many characters of the remaining input are quoted in an "expected ..." message.
constexpr std::size_t kSnippetChars = 20;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Parser {
 public:
  // Only a view is kept, so the text must outlive the parser; OpeningHours::parse keeps it alive
  // for the whole call.
  explicit Parser(std::string_view text) : s_(text) {}

  // Reads sequences separated by ";" (normal join) or "," (additional join). Each sequence takes
  // the join of the separator before it, and the first is normal. Returns nullopt on the first
  // failure, with error() holding its message.
  std::optional<std::vector<RuleSequence>> parse() {
    std::vector<RuleSequence> seqs;
    skip_ws();
    RuleJoin join = RuleJoin::normal;
    for (;;) {
      RuleSequence seq;
      seq.join = join;
      if (!parse_sequence(seq)) return std::nullopt;
      seqs.push_back(std::move(seq));
      skip_ws();
      if (at_end()) break;
      // Tested before the separators so that "||" gets its own unsupported message instead of the
      // generic separator one.
      if (starts("||")) {
        fail_unsupported("fallback rules \"||\"");
        return std::nullopt;
      }
      if (peek() == ';') {
        join = RuleJoin::normal;
      } else if (peek() == ',') {
        join = RuleJoin::additional;
      } else {
        fail("\";\" or \",\" between rules");
        return std::nullopt;
      }
      // Consumes the separator. A trailing ";" then makes parse_sequence meet the end and fail
      // with "a selector or a state".
      ++pos_;
      skip_ws();
    }
    return seqs;
  }

  const std::string& error() const { return error_; }

 private:
  // ---- low-level scanning ----
  bool at_end() const { return pos_ >= s_.size(); }
  // Returns '\0' past the end, so lookaheads such as peek(n + 1) never index out of range.
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
  bool starts(std::string_view w) const { return s_.substr(pos_).starts_with(w); }
  void skip_ws() {
    while (!at_end() && is_blank(peek())) ++pos_;
  }
  // A word at the position that is not followed by another letter.
  bool word_at(std::string_view w, std::size_t at) const {
    // "Mo" matches in "Mo-Fr" or "Mo 10:00" but not in "Mon", because a letter follows; digits and
    // punctuation end a word.
    if (!s_.substr(at).starts_with(w)) return false;
    const std::size_t end = at + w.size();
    return end >= s_.size() || !is_alpha(s_[end]);
  }
  bool word(std::string_view w) const { return word_at(w, pos_); }
  // A list goes on after a comma (blanks allowed after it) when the next item
  // is of the same kind; otherwise the comma joins rules and stays unread.
  template <class Pred>
  bool comma_then(Pred next_is_item) {
    // In "10:00-12:00, 14:00-16:00" the comma continues the time list. In "Mo 10:00-12:00, Tu
    // 09:00-11:00" the next item is no time, so pos_ returns to the comma and parse() reads it as
    // an additional-rule separator.
    if (peek() != ',') return false;
    const std::size_t save = pos_;
    ++pos_;
    skip_ws();
    if (next_is_item()) return true;
    pos_ = save;
    return false;
  }

  // Returns 0..6, or -1 when no weekday name stands at `at`.
  int weekday_at(std::size_t at) const {
    for (std::size_t i = 0; i < kWeekdayNames.size(); ++i) {
      if (word_at(kWeekdayNames[i], at)) return static_cast<int>(i);
    }
    return -1;
  }
  int month_at(std::size_t at) const {
    for (std::size_t i = 0; i < kMonthNames.size(); ++i) {
      if (word_at(kMonthNames[i], at)) return static_cast<int>(i) + 1;
    }
    return 0;
  }
  bool holiday_at() const { return word("PH") || word("SH"); }
  // The length of the run of digits starting at `at`; zero when there is none.
  std::size_t digits_at(std::size_t at) const {
    std::size_t n = 0;
    while (at + n < s_.size() && is_digit(s_[at + n])) ++n;
    return n;
  }
  // "HH:MM"
  bool time_at() const {
    // Checks only the two hour digits, the colon and one minute digit; parse_clock then demands
    // two minute digits.
    return digits_at(pos_) == 2 && peek(2) == ':' && is_digit(peek(3));
  }
  // Four digits that are not the start of a time.
  bool year_at() const { return digits_at(pos_) == 4; }
  // One or two digits that are not the hour of a time.
  bool day_at() const {
    const std::size_t n = digits_at(pos_);
    // "5" and "24" are days, but "10" in "Dec 10:00-12:00" is not, so that rule takes 10:00 as a
    // time rather than a day of December.
    return (n == 1 || n == 2) && !(peek(n) == ':' && is_digit(peek(n + 1)));
  }
  // Callers check first with digits_at that n digits are present, and n is at most 4 in every
  // call, so the value stays small.
  int read_number(std::size_t n) {
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v * 10 + (s_[pos_ + i] - '0');
    pos_ += n;
    return v;
  }

  // ---- errors ----
  bool fail_text(std::string message) {
    // Only the first message is kept, so the deepest failure is the one reported, even though
    // outer callers only pass false upward.
    if (error_.empty()) error_ = std::move(message);
    return false;
  }
  // For "Mo-Xx", parse_weekdays steps past the '-' and the message reads: expected a weekday at
  // position 4, found "Xx". Here pos_ + 1 turns the 0-based index into a 1-based position.
  bool fail(std::string_view expected) {
    std::string m = "expected ";
    m += expected;
    m += " at position ";
    m += std::to_string(pos_ + 1);
    if (at_end()) {
      m += ", found the end of the rule";
    } else {
      m += ", found \"";
      m += s_.substr(pos_, kSnippetChars);
      m += "\"";
    }
    return fail_text(std::move(m));
  }
  bool fail_unsupported(std::string_view what) {
    // For example: week selectors are not supported (position 1).
    return fail_text(std::string(what) + " are not supported (position " + std::to_string(pos_ + 1) + ")");
  }

  // ---- grammar ----
  bool parse_sequence(RuleSequence& seq) {
    // Records whether any selector was read; parse_modifier needs either a selector or a state
    // word.
    bool selected = false;
    // "24/7" takes the place of every other selector. Anything after it other than a state or a
    // comment fails at parse()'s separator check.
    if (starts("24/7")) {
      pos_ += 4;
      selected = true;
      skip_ws();
    } else {
      // Selectors are tried in a fixed order, each optional: years, month-days, an optional ":",
      // weekdays, then times.
      if (year_at()) {
        if (!parse_years(seq)) return false;
        selected = true;
        skip_ws();
      }
      if (month_at(pos_) != 0) {
        if (!parse_monthdays(seq)) return false;
        selected = true;
        skip_ws();
      }
      if (word("week")) return fail_unsupported("week selectors");
      // The colon after a year or month selector, as in "Dec 24: 10:00-14:00".
      if (selected && peek() == ':') {
        ++pos_;
        skip_ws();
      }
      if (weekday_at(pos_) >= 0 || holiday_at()) {
        if (!parse_weekdays(seq)) return false;
        selected = true;
        skip_ws();
      }
      // Any other leading run of digits is an error: "Mo 9:00-17:00" fails because its hour has
      // one digit.
      if (time_at()) {
        if (!parse_times(seq)) return false;
        selected = true;
        skip_ws();
      } else if (digits_at(pos_) > 0) {
        return fail("a time \"HH:MM-HH:MM\"");
      } else if (word("sunrise") || word("sunset") || word("dawn") || word("dusk") || peek() == '(') {
        return fail_unsupported("event times");
      }
    }
    return parse_modifier(seq, selected);
  }

  // Reads an optional state word, then an optional quoted comment.
  bool parse_modifier(RuleSequence& seq, bool selected) {
    bool stated = false;
    static constexpr std::array<std::pair<std::string_view, RuleState>, 4> kStates = {{
        {"open", RuleState::open},
        {"closed", RuleState::closed},
        {"off", RuleState::closed},
        {"unknown", RuleState::unknown},
    }};
    // word() needs a non-letter after the name, so "opening" is not taken as "open"; "off" is read
    // as closed.
    for (const auto& [name, state] : kStates) {
      if (word(name)) {
        pos_ += name.size();
        seq.state = state;
        stated = true;
        skip_ws();
        break;
      }
    }
    if (peek() == '"') {
      ++pos_;
      // There are no escapes: the comment ends at the next '"'. An unclosed one fails at the
      // position just after the opening quote.
      const std::size_t close = s_.find('"', pos_);
      if (close == std::string_view::npos) return fail("a closing '\"' of the comment");
      seq.comment = std::string(s_.substr(pos_, close - pos_));
      pos_ = close + 1;
      // A comment without a state word makes the state unknown; after a state word, that state
      // stands.
      if (!stated) seq.state = RuleState::unknown;
      return true;
    }
    // An empty rule, or one like "Xx", fails here because nothing was selected and no state was
    // given.
    if (!stated && !selected) return fail("a selector or a state");
    return true;
  }

  // "2024" gives 2024..2024, "2024-2026" gives 2024..2026, "2024+" gives 2024..kOpenEndYear, and
  // "2024,2026" adds two ranges.
  bool parse_years(RuleSequence& seq) {
    for (;;) {
      YearRange r;
      r.first = read_number(4);
      r.last = r.first;
      // The second year must also be four digits; otherwise the '-' is left unread for later
      // grammar.
      if (peek() == '-' && digits_at(pos_ + 1) == 4) {
        ++pos_;
        r.last = read_number(4);
        if (r.last < r.first) return fail("a last year not before the first");
      } else if (peek() == '+') {
        ++pos_;
        r.last = kOpenEndYear;
      }
      if (peek() == '/') return fail_unsupported("year steps");
      seq.years.push_back(r);
      if (comma_then([&] { return year_at(); })) continue;
      return true;
    }
  }

  // A day of month after a month name (preceded by optional blanks); restores
  // the position when no day follows.
  std::optional<int> maybe_day(int month) {
    const std::size_t save = pos_;
    skip_ws();
    if (!day_at()) {
      pos_ = save;
      return std::nullopt;
    }
    const std::size_t at = pos_;
    const int day = read_number(digits_at(pos_));
    // "Feb 30" and "Apr 31" fail here, with the position pointing at the day digits.
    if (day < 1 || day > kMaxMonthDays[month - 1]) {
      pos_ = at;
      fail("a day of the month");
      return 0;
    }
    return day;
  }

  // A month without a day covers the whole month. "Jan" gives Jan 1..Jan 31, "Dec 24-26" gives Dec
  // 24..Dec 26, "Jan 15-Mar" gives Jan 15..Mar 31, and "Jan-Mar 15" gives Jan 1..Mar 15.
  bool parse_monthdays(RuleSequence& seq) {
    for (;;) {
      MonthDayRange r;
      r.start_month = month_at(pos_);
      // Month names are three letters, so the name is skipped by its length.
      pos_ += 3;
      const std::optional<int> d1 = maybe_day(r.start_month);
      // A 0 from maybe_day means its failure message is already recorded.
      if (d1 && *d1 == 0) return false;
      r.start_day = d1.value_or(1);
      r.end_month = r.start_month;
      r.end_day = d1.value_or(31);
      if (peek() == '-') {
        // The month name must follow '-' directly; pos_ += 4 skips the dash and the three letters.
        if (const int m2 = month_at(pos_ + 1); m2 != 0) {
          pos_ += 4;
          r.end_month = m2;
          const std::optional<int> d2 = maybe_day(m2);
          if (d2 && *d2 == 0) return false;
          r.end_day = d2.value_or(31);
        } else if (d1 && day_at_after_dash()) {
          ++pos_;
          const std::size_t at = pos_;
          const int d2 = read_number(digits_at(pos_));
          // end_month here is still the start month, so the start month's limit applies.
          if (d2 < 1 || d2 > kMaxMonthDays[r.end_month - 1]) {
            pos_ = at;
            return fail("a day of the month");
          }
          r.end_day = d2;
        } else {
          // Steps past '-' so that the message points at what follows it.
          ++pos_;
          return fail(d1 ? "a month or a day" : "a month");
        }
      }
      seq.monthdays.push_back(r);
      if (comma_then([&] { return month_at(pos_) != 0; })) continue;
      return true;
    }
  }
  // day_at reads at pos_, so pos_ is moved one step for the test and then put back.
  bool day_at_after_dash() {
    ++pos_;
    const bool ok = day_at();
    --pos_;
    return ok;
  }

  // Builds a bitmask with bit i for kWeekdayNames[i]. PH and SH are accepted but set no bit.
  bool parse_weekdays(RuleSequence& seq) {
    std::uint8_t mask = 0;
    bool only_holidays = true;
    for (;;) {
      if (holiday_at()) {
        pos_ += 2;
        {
          const std::size_t save = pos_;
          skip_ws();
          // Looks past blanks for an offset such as "PH +1" without consuming anything.
          const bool offset = (peek() == '+' || peek() == '-') && is_digit(peek(1));
          pos_ = save;
          if (offset) return fail_unsupported("holiday offsets");
        }
        if (is_blank(peek())) {
          // "SH Mo-Fr": holidays that fall on those weekdays.
          const std::size_t save = pos_;
          skip_ws();
          // Taken only when the holiday is the first item, as in "SH Mo-Fr". The weekdays are
          // parsed into a throwaway sequence just to check and consume them, and this sequence's
          // mask is set to 0.
          if (weekday_at(pos_) >= 0 && only_holidays && mask == 0) {
            RuleSequence ignored;
            if (!parse_weekdays(ignored)) return false;
            seq.weekdays = 0;
            return true;
          }
          pos_ = save;
        }
      } else if (const int wd = weekday_at(pos_); wd >= 0) {
        only_holidays = false;
        pos_ += 2;
        // An index such as "Mo[1]" is refused as unsupported.
        if (peek() == '[') return fail_unsupported("nth weekday selectors");
        int last = wd;
        // In a range like "Mo-Fr", the second name must follow '-' directly.
        if (peek() == '-') {
          last = weekday_at(pos_ + 1);
          if (last < 0) {
            ++pos_;
            return fail("a weekday");
          }
          pos_ += 3;
          if (peek() == '[') return fail_unsupported("nth weekday selectors");
        }
        // Ranges may wrap past Sunday: "Sa-Mo" sets bits 5, 6 and 0, while "Mo-Mo" sets only bit
        // 0.
        for (int d = wd;; d = (d + 1) % 7) {
          mask = static_cast<std::uint8_t>(mask | (1u << d));
          if (d == last) break;
        }
      } else {
        return fail("a weekday");
      }
      if (comma_then([&] { return weekday_at(pos_) >= 0 || holiday_at(); })) continue;
      // The mask is stored only after the whole list, so "Mo,We-Fr" yields bits 0, 2, 3 and 4.
      seq.weekdays = mask;
      return true;
    }
  }

  // "HH:MM" with HH up to max_hour; returns minutes or nullopt.
  std::optional<int> parse_clock(int max_hour) {
    // Both parts must be exactly two digits, so "9:00" and "10:5" fail.
    if (!time_at() || digits_at(pos_ + 3) != 2) {
      fail("a time \"HH:MM\"");
      return std::nullopt;
    }
    const std::size_t at = pos_;
    const int h = read_number(2);
    ++pos_;
    const int m = read_number(2);
    // max_hour also bounds the whole time. With 24, "24:00" (1440) passes but "24:30" fails; with
    // 48, times up to "48:00" pass.
    if (h > max_hour || m > 59 || h * 60 + m > max_hour * 60) {
      pos_ = at;
      fail("a valid time");
      return std::nullopt;
    }
    return h * 60 + m;
  }

  bool parse_times(RuleSequence& seq) {
    for (;;) {
      const std::size_t at = pos_;
      // parse_clock accepts "24:00" as a start, but the check below refuses it, so only end times
      // reach past midnight.
      const std::optional<int> start = parse_clock(24);
      if (!start) return false;
      if (*start >= kMinutesPerDay) {
        pos_ = at;
        return fail("a start time before 24:00");
      }
      if (peek() == '+') return fail_unsupported("open-ended times");
      if (peek() != '-') return fail("\"-\" and an end time");
      ++pos_;
      const std::optional<int> end = parse_clock(48);
      if (!end) return false;
      if (peek() == '/') return fail_unsupported("repeating times");
      if (peek() == '+') return fail_unsupported("open-ended times");
      TimeSpan span{*start, *end};
      // An end not after its start is read as the next day. "22:00-02:00" yields 1320 and 120,
      // stored as 1320..120 + kMinutesPerDay. "10:00-10:00" covers a full day. "22:00-26:00" stays
      // 1320..1560.
      if (span.end <= span.start) span.end += kMinutesPerDay;
      seq.times.push_back(span);
      // "10:00-12:00,14:00-16:00" yields two spans in the same sequence.
      if (comma_then([&] { return time_at(); })) continue;
      return true;
    }
  }

  std::string_view s_;
  // The 0-based index of the next unread character; error_ stays empty until the first failure.
  std::size_t pos_ = 0;
  std::string error_;
};

}  // namespace

// On failure the Result carries the first message the parser recorded.
lib::Result<OpeningHours> OpeningHours::parse(std::string_view text) {
  Parser p(text);
  std::optional<std::vector<RuleSequence>> seqs = p.parse();
  if (!seqs) return lib::make_error(p.error());
  return OpeningHours(std::move(*seqs));
}

}  // namespace quorvane::schedule
