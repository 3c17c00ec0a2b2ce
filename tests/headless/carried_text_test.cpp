// A tab's carried text: how it is bounded (in rows at the tab's width, as
// its terminal keeps text), and how it is shown in front of what the tab
// printed since when the tab comes to the front.
#include "headless/carried_text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <span>
#include <thread>

#include "headless/output_saver.h"
#include "headless/tab_io.h"
#include "headless/tab_jobs.h"
#include "headless/tab_spawn.h"
#include "persist_test_support.h"
#include "pty_ring/pty_ring.h"
#include "term/processor.h"
#include "term_export/export_text.h"

namespace quorvane::headless {
namespace {

std::string lines_of(const std::string& prefix, int from, int to, std::size_t width = 0) {
  std::string s;
  for (int i = from; i <= to; ++i) {
    std::string line = prefix + std::to_string(i);
    if (line.size() < width) line += std::string(width - line.size(), 'x');
    s += line + (i < to ? "\n" : "");
  }
  return s;
}

std::string repeated(const std::string& s, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += s;
  return out;
}

TEST(CarriedText, BoundedInRowsAtTheTabsWidthAndNeverCutsWhatIsShown) {
  const std::string long_line(4000, 'L');       // 50 rows at 80 columns
  const std::string huge_line(600 * 1024, 'H');  // 7,680 rows at 80 columns
  struct Case {
    const char* what;
    std::string carried;
    std::string shown;
    CarriedBound bound;
    std::string want;
  };
  const Case cases[] = {
      {"both fit", "a\nb", "c", {10, 5}, "a\nb\nc"},
      {"carried ends its line", "a\nb\n", "c", {10, 5}, "a\nb\nc"},
      {"carried cut from the front", "a\nb\nc\nd", "e\nf", {10, 4}, "c\nd\ne\nf"},
      {"shown alone fills the bound", "a\nb", "c\nd", {10, 2}, "c\nd"},
      {"shown is never cut", "a", "c\nd\ne", {10, 2}, "c\nd\ne"},
      {"nothing shown", "a\nb\nc", "", {10, 2}, "b\nc"},
      {"nothing carried", "", "c", {10, 2}, "c"},
      // 25 columns wrap into 3 rows; the 2 left hold its last 15 columns.
      {"a wrapped line counts its rows", std::string(25, 'x') + "\ny", "z", {10, 4},
       std::string(15, 'x') + "\ny\nz"},
      {"escapes take no width", "\x1b[31m" + std::string(10, 'r') + "\x1b[0m\ny", "z", {10, 3},
       "\x1b[31m" + std::string(10, 'r') + "\x1b[0m\ny\nz"},
      // Its 6 columns wrap into 2 rows; the one left holds the last.
      {"wide characters take two columns", "\u4f60\u597d\u4f60\ny", "z", {4, 3}, "\u4f60\ny\nz"},
      // 10,024 - 150 * 50 - 50 * 50 = 24 rows are left for OLD-100's tail.
      {"long lines at 80 columns", lines_of("OLD-", 1, 150, 4000), lines_of("NEW-", 1, 150, 4000), {80, 10024},
       std::string(24 * 80, 'x') + "\n" + lines_of("OLD-", 101, 150, 4000) + "\n" + lines_of("NEW-", 1, 150, 4000)},
      // 10,024 - 7,680 rows are left: the carried line's last rows fill them.
      {"one line longer than what is left keeps its last rows", huge_line, huge_line, {80, 10024},
       std::string(2344 * 80, 'H') + "\n" + huge_line},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(carried_then(c.carried, c.shown, c.bound), c.want);
  }
  EXPECT_EQ(last_rows("a\nb\nc\n", {10, 2}), "b\nc\n");
  EXPECT_EQ(last_rows(long_line + "\nb", {80, 50}), long_line.substr(80) + "\nb");
  EXPECT_EQ(last_rows(long_line + "\nb", {80, 1}), "b");
  EXPECT_EQ(last_rows("abc", {10, 9}), "abc");
  EXPECT_EQ(rows_of_line("", 80), 1u);
  EXPECT_EQ(rows_of_line(long_line, 80), 50u);
}

// A newest line longer than the terminal keeps (a saved text of one line of
// 1 MiB) is not dropped whole: what is kept is its tail, the rows the
// terminal would hold of it as it wraps from the line's start, cut between
// characters, never inside one or inside an escape sequence.
TEST(CarriedText, ANewestLineLongerThanTheBoundKeepsItsLastRows) {
  std::string one_line;
  for (int i = 0; one_line.size() < 1024 * 1024; ++i) one_line += fmt::format("{:07d} ", i);  // 8 columns each
  // It wraps from its start: its last row holds what is left over, and the
  // kept tail begins where a row begins.
  const std::size_t rows_of_it = (one_line.size() + 79) / 80;
  const std::string one_line_tail = one_line.substr((rows_of_it - 10024) * 80);
  const std::string red = "\x1b[31m";
  struct Case {
    const char* what;
    std::string text;
    CarriedBound bound;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"one line of 1 MiB", one_line, {80, 10024}, one_line_tail},
      {"after older lines", "old\n" + one_line, {80, 10024}, one_line_tail},
      {"the last row is part filled", std::string(25, 'x'), {10, 2}, std::string(15, 'x')},
      {"escapes take no width and are never cut", red + "abcdefgh" + red + "ijkl", {4, 2}, "efgh" + red + "ijkl"},
      {"a wide character is never cut", "ab\u4f60\u597dcd", {4, 1}, "\u597dcd"},
      {"a line feed that ends the text", std::string(25, 'x') + "\n", {10, 2}, std::string(15, 'x') + "\n"},
      // Every line within one bound: of the line before the newest, the
      // rows the newest leaves.
      {"an older line keeps the rows the newer leave", one_line + "\nshort", {80, 10024},
       one_line_tail.substr(80) + "\nshort"},
      {"escapes of an older line are never cut", red + "abcdefgh" + red + "ijkl\nz", {4, 3},
       "efgh" + red + "ijkl\nz"},
      // Escapes take no rows, but their bytes count: 2 rows of 4 columns
      // keep 36 bytes, from where a sequence begins.
      {"a run of colours keeps its bytes' bound", repeated(red, 20) + "word", {4, 2}, repeated(red, 6) + "word"},
      {"a link longer than the bytes keeps what follows it",
       "\x1b]8;;" + std::string(100, 'u') + "\x1b\\link\x1b]8;;\x1b\\\nz", {4, 2}, "link\x1b]8;;\x1b\\\nz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string_view kept = last_rows(c.text, c.bound);
    EXPECT_EQ(kept, c.want);
    EXPECT_LE(rows_of_line(kept.substr(0, kept.find('\n')), c.bound.cols), c.bound.rows);
  }
}

// Feeds bytes as a program prints them.
void feed_raw(term::SharedTerminal& terminal, std::string_view bytes) {
  term::Processor parser;
  terminal.with([&](term::Terminal& t) { parser.advance(t, bytes); });
}

std::string screen_of(Tab& t) { return term_export::export_text(t.terminal, std::nullopt).text; }

// What a tab saves and carries: its carried text in front of its main
// screen's text, within what the terminal keeps; none in front of rows the
// terminal dropped itself; the main screen's even under a full-screen
// program.
TEST(CarriedText, SavedInFrontOfTheMainScreen) {
  auto full = std::make_shared<term::SharedTerminal>(20, 4);
  feed_saved_output(*full, lines_of("N", 0, term::kDefaultScrollback + 10));
  const std::string all = term_export::export_text(full, std::nullopt).text;
  EXPECT_EQ(text_a_tab_saves(full, "OLD-1\nOLD-2"), all);

  auto fresh = std::make_shared<term::SharedTerminal>(20, 4);
  feed_saved_output(*fresh, "NEW");
  EXPECT_EQ(text_a_tab_saves(fresh, "OLD-1\nOLD-2"), "OLD-1\nOLD-2\nNEW");
  EXPECT_EQ(text_a_tab_saves(std::make_shared<term::SharedTerminal>(20, 4), "OLD"), "OLD");

  auto full_screen = std::make_shared<term::SharedTerminal>(20, 4);
  feed_saved_output(*full_screen, "$ less\n\x1b[?1049hLESS");
  EXPECT_EQ(text_a_tab_saves(full_screen, "OLD"), "OLD\n$ less");
}

// A tab brought to the front shows its carried text first, then what it
// printed since, once, on the main screen: a full-screen program's display
// is left as it is, and the text is there (and saved) throughout.
TEST(CarriedText, ShownOnceInFrontOfWhatTheTabPrintedSince) {
  struct Case {
    const char* what;
    std::string printed;  // since the tab was started
    std::string shown;    // right after it came to the front
    std::string then;     // printed afterwards
    std::string last;     // shown at the end
  };
  const Case cases[] = {
      {"a shell", "AFTER-1\r\nAFTER-2\r\n$ ", "\x1b[31mOLD-1\x1b[39m\nOLD-2\nAFTER-1\nAFTER-2\n$", "ls",
       "\x1b[31mOLD-1\x1b[39m\nOLD-2\nAFTER-1\nAFTER-2\n$ ls"},
      {"nothing printed yet", "", "\x1b[31mOLD-1\x1b[39m\nOLD-2", "$ ", "\x1b[31mOLD-1\x1b[39m\nOLD-2\n$"},
      {"a full-screen program", "$ less\r\n\x1b[?1049h\x1b[HLESS SCREEN", "LESS SCREEN", "\x1b[?1049l$ ",
       "\x1b[31mOLD-1\x1b[39m\nOLD-2\n$ less\n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tab t = testing::live_tab("id", "t");
    t.terminal = std::make_shared<term::SharedTerminal>(20, 6);
    t.carried_text = "\x1b[31mOLD-1\x1b[0m\nOLD-2";
    testing::output(t, c.printed);
    replay_restored_output(t, nullptr);
    EXPECT_EQ(t.carried_text.read(), nullptr);
    EXPECT_EQ(screen_of(t), c.shown);
    EXPECT_TRUE(text_a_tab_saves(t.terminal, t.carried_text).starts_with("\x1b[31mOLD-1\x1b[39m\nOLD-2"));
    testing::output(t, c.then);
    replay_restored_output(t, nullptr);
    EXPECT_EQ(screen_of(t), c.last);
  }
}

// What a tab saves is one unbroken tail of what it showed: its carried
// text goes in front only where nothing of its own was left out between
// them, and never when the terminal holds it already.
TEST(CarriedText, WhatATabSavesIsOneUnbrokenTailOfWhatItShowed) {
  constexpr int kHistory = 50;  // a 20x4 terminal keeps 54 rows
  const std::string old5 = lines_of("OLD-", 1, 5);
  struct Case {
    const char* what;
    std::string carried;
    std::string printed;  // fed as the program printed it
    std::optional<std::size_t> rows;  // the running saver's bound; none: the whole
    bool replayed;        // the carried text was shown in front already
    std::string want;
  };
  auto printed = [](int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) out += "N" + std::to_string(i) + "\r\n";
    return out;
  };
  const Case cases[] = {
      {"rows fewer than the bound", old5, printed(1, 3), 10, false, old5 + "\n" + lines_of("N", 1, 3)},
      {"rows as many as the bound", old5, printed(1, 9), 10, false, "OLD-5\n" + lines_of("N", 1, 9)},
      {"rows more than the bound", old5, printed(1, 30), 10, false, lines_of("N", 22, 30)},
      {"blank rows at the end past the bound", old5, printed(1, 8) + "\r\n\r\n\r\n", 10, false,
       lines_of("N", 3, 8)},
      {"blank rows at the end within the bound", old5, printed(1, 3) + "\r\n\r\n", 10, false,
       old5 + "\n" + lines_of("N", 1, 3)},
      {"a prompt on the cursor row", old5, printed(1, 9) + "$ ", 10, false, lines_of("N", 1, 9) + "\n$"},
      {"a blank cursor row under a prompt", old5, printed(1, 2) + "$ \r\n", 10, false,
       old5 + "\n" + lines_of("N", 1, 2) + "\n$"},
      {"history full", old5, printed(1, 60), std::nullopt, false, lines_of("N", 8, 60)},
      {"history not full", old5, printed(1, 40), std::nullopt, false, old5 + "\n" + lines_of("N", 1, 40)},
      {"carried text empty", "", printed(1, 3), 10, false, lines_of("N", 1, 3)},
      {"carried text long", lines_of("OLD-", 1, 100), printed(1, 3), 10, false,
       lines_of("OLD-", 94, 100) + "\n" + lines_of("N", 1, 3)},
      {"carried text longer than the whole bound", lines_of("OLD-", 1, 100), printed(1, 3), std::nullopt, false,
       lines_of("OLD-", 50, 100) + "\n" + lines_of("N", 1, 3)},
      {"carried text already replayed", old5, printed(1, 3), 10, true, old5 + "\n" + lines_of("N", 1, 3)},
      {"carried text already replayed, whole bound", old5, printed(1, 3), std::nullopt, true,
       old5 + "\n" + lines_of("N", 1, 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tab t = testing::live_tab("id", "t");
    t.terminal = std::make_shared<term::SharedTerminal>(20, 4, nullptr, kHistory);
    t.carried_text = CarriedText(c.carried);
    // What a saver or a job took before the tab came to the front.
    const CarriedText taken = t.carried_text;
    if (c.replayed) {
      replay_restored_output(t, nullptr);
      ASSERT_TRUE(t.carried_text.none());
    }
    feed_raw(*t.terminal, c.printed);
    EXPECT_EQ(text_a_tab_saves(t.terminal, taken, c.rows), c.want);
  }
}

// The carried text joins what the terminal holds only while the terminal
// has lost nothing in front of its rows since: once its history dropped a
// row or its scrollback was cleared, what it holds is what followed a gap
// or a clear, and the carried text is left out, however full the history
// is now (rows re-joined by a wider terminal leave it part empty). One rule
// for the running saver, the final save, a rebuild's carried text (the same
// text) and the text put in front when the tab comes to the front, for a
// rebuilt tab's text and a restored one's alike.
TEST(CarriedText, NeverSplicedInFrontOfRowsDroppedOrClearedSince) {
  constexpr int kHistory = 50;  // a 20x4 terminal keeps 54 rows
  const std::string old5 = lines_of("OLD-", 1, 5);
  auto wrapped = [](int count) {  // lines of 50 characters: 3 rows each at 20 columns
    std::string out;
    for (int i = 1; i <= count; ++i) out += std::string("NEW-") + std::to_string(i) + std::string(45, 'w') + "\r\n";
    return out;
  };
  auto resize = [](term::SharedTerminal& t, int cols) {
    t.with([&](term::Terminal& term) { term.resize(cols, 4); });
  };
  struct Event {
    const char* what;
    std::function<void(term::SharedTerminal&)> run;
    bool carried_stays;  // the terminal lost nothing: the text goes in front
  };
  const Event events[] = {
      {"widened after wrapped rows filled the history",
       [&](term::SharedTerminal& t) {
         feed_raw(t, wrapped(30));
         resize(t, 60);
       },
       false},
      {"narrowed, then widened",
       [&](term::SharedTerminal& t) {
         feed_raw(t, wrapped(12));
         resize(t, 10);
         resize(t, 60);
       },
       false},
      // Enough lines first that a text shown in front has left the screen.
      {"ESC[3J", [&](term::SharedTerminal& t) { feed_raw(t, "a\r\nb\r\nc\r\nd\r\n\x1b[3Jafter\r\n"); }, false},
      {"clear", [&](term::SharedTerminal& t) { feed_raw(t, "a\r\nb\r\n\x1b[H\x1b[2J\x1b[3Jafter\r\n"); }, false},
      {"widened, the history never full",
       [&](term::SharedTerminal& t) {
         feed_raw(t, wrapped(5));
         resize(t, 60);
       },
       true},
  };
  enum class Front { kNever, kAfterwards, kBefore };
  const std::pair<Front, const char*> fronts[] = {
      {Front::kNever, "not in front"},
      {Front::kAfterwards, "brought to the front afterwards"},
      {Front::kBefore, "in front before"},
  };
  auto gate = std::make_shared<TextReadGate>();
  gate->open();
  for (const bool restored : {false, true}) {
    for (const auto& [front, front_what] : fronts) {
      for (const Event& e : events) {
        SCOPED_TRACE(std::string(restored ? "a restored tab" : "a rebuilt tab") + ", " + front_what + ", " + e.what);
        Tab t = testing::live_tab("id", "t");
        t.terminal = std::make_shared<term::SharedTerminal>(20, 4, nullptr, kHistory);
        t.carried_text = restored ? CarriedText::read_later([&] { return std::optional<std::string>(old5); },
                                                            carried_text_bound(20, 4, kHistory), gate)
                                  : CarriedText(old5);
        (void)t.carried_text.read();  // as the tab's reader reads it before the first byte
        // What a saver or a rebuild's job took before the tab came to the front.
        const CarriedText taken = t.carried_text;
        if (front == Front::kBefore) replay_restored_output(t, nullptr);
        e.run(*t.terminal);
        if (front == Front::kAfterwards) replay_restored_output(t, nullptr);
        // What the terminal holds of the tab's own, alone.
        const std::string own = text_a_tab_saves(t.terminal, CarriedText());
        ASSERT_FALSE(own.empty());
        const bool in_front = e.carried_stays && front != Front::kNever;
        const std::string want = e.carried_stays && !in_front ? old5 + "\n" + own : own;
        EXPECT_EQ(own.find("OLD-") != std::string::npos, in_front) << own;
        EXPECT_EQ(text_a_tab_saves(t.terminal, taken), want);                       // the final save, a rebuild
        EXPECT_EQ(text_a_tab_saves(t.terminal, taken, kSaverRows), want);           // the running saver
        EXPECT_EQ(text_a_tab_saves(t.terminal, t.carried_text), want);              // the tab's own copy
      }
    }
  }
}

std::size_t rows_in(std::string_view text, int cols) {
  std::size_t rows = 0;
  for_each_carried_line(text, [&](std::string_view line) { rows += rows_of_line(line, cols); });
  return rows;
}

// The running saver writes the newest 2,000 rows at the tab's width, the
// carried text's in front; the final save and a rebuild keep all the
// terminal keeps (its history and screen).
TEST(CarriedText, TheRunningSaverKeepsItsRowsTheFinalSaveTheWholeBound) {
  const SaverIo saver = live_saver_io("/nonexistent");
  struct Case {
    const char* what;
    std::string carried;
    int printed;              // lines N1..N<printed> printed since
    std::string saver_wants;  // what the running saver writes
    std::string final_wants;  // what the final save writes
  };
  const Case cases[] = {
      {"carried text fills what the screen leaves", lines_of("OLD-", 1, 5000), 100,
       lines_of("OLD-", 3101, 5000) + "\n" + lines_of("N", 1, 100),
       lines_of("OLD-", 1, 5000) + "\n" + lines_of("N", 1, 100)},
      // 3 rows each: the row left over holds the last 10 columns of the
      // line before those kept whole.
      {"carried lines count their rows at the width", lines_of("OLD-", 1, 5000, 50), 100,
       std::string(10, 'x') + "\n" + lines_of("OLD-", 5000 - 633 + 1, 5000, 50) + "\n" + lines_of("N", 1, 100),
       std::string(10, 'x') + "\n" + lines_of("OLD-", 5000 - 3301 + 1, 5000, 50) + "\n" + lines_of("N", 1, 100)},
      // 2,000 rows: 1,999 printed ones and the empty one the cursor is on
      // (not exported). The rows before them are left out, so nothing older
      // goes in front of them.
      {"the screen's own rows fill it", lines_of("OLD-", 1, 10), 3000, lines_of("N", 1002, 3000),
       lines_of("OLD-", 1, 10) + "\n" + lines_of("N", 1, 3000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto terminal = std::make_shared<term::SharedTerminal>(20, 4);
    feed_saved_output(*terminal, lines_of("N", 1, c.printed));
    const std::string running = saver.export_text(terminal, CarriedText(c.carried));
    EXPECT_EQ(running, c.saver_wants);
    EXPECT_LE(rows_in(running, 20), kSaverRows);
    EXPECT_EQ(text_a_tab_saves(terminal, CarriedText(c.carried)), c.final_wants);
  }
}

// A restored tab's new store begins with the saved text, as much of its
// tail as the store holds: nothing more goes through it.
TEST(CarriedText, ANewStoreTakesOnlyTheTailItCanHold) {
  struct Case {
    const char* what;
    std::string text;
    std::uint64_t capacity;
    std::string want;
  };
  const Case cases[] = {
      {"all of it fits", "a\nbb\nc", 64, "a\r\nbb\r\nc\r\n"},
      // Four whole lines take 36 bytes; of line-46 the 2 last characters fit.
      {"lines from the front are left out", lines_of("line-", 1, 50), 40,
       "46\r\nline-47\r\nline-48\r\nline-49\r\nline-50\r\n"},
      {"one line longer than the store", std::string(100, 'x') + "\n" + std::string(10, 'y'), 30,
       std::string(16, 'x') + "\r\n" + std::string(10, 'y') + "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pty_ring::SharedPtyRing ring(pty_ring::PtyRing(c.capacity));
    put_carried_text_in_store(ring, c.text);
    ring.with([&](pty_ring::PtyRing& r) {
      const std::vector<std::uint8_t> held = r.read_from(0);
      const std::string got(held.begin(), held.end());
      EXPECT_EQ(got, c.want);
      EXPECT_LE(r.end(), c.capacity) << "more than the store holds went through it";
      EXPECT_EQ(r.start(), 0u);
    });
  }
}

// A restored tab's saved text is read lazily and once, whoever wants it
// first, and cut to the bound then.
TEST(CarriedText, ASavedTextIsReadOnceWhenFirstWanted) {
  std::atomic<int> reads{0};
  auto gate = std::make_shared<TextReadGate>();
  const CarriedText later = CarriedText::read_later(
      [&]() -> std::optional<std::string> {
        ++reads;
        return lines_of("S", 1, 30);
      },
      CarriedBound{20, 10}, gate);
  EXPECT_FALSE(later.ready());
  EXPECT_EQ(reads.load(), 0);
  const CarriedText copy = later;
  EXPECT_EQ(copy, lines_of("S", 21, 30));
  EXPECT_TRUE(later.ready());
  EXPECT_EQ(*later.read(), lines_of("S", 21, 30));
  EXPECT_EQ(reads.load(), 1);

  const CarriedText none = CarriedText::read_later([] { return std::optional<std::string>(); }, {20, 10}, gate);
  EXPECT_EQ(none.read(), nullptr);
  EXPECT_TRUE(none.ready());
}

// A restored text begins its tab's store once, whoever puts it there first
// (the tab's reader, or a rebuild that comes before it), and before anything
// the rebuilt tab prints; a store a rebuilt tab goes on in already holds
// its carried text.
TEST(CarriedText, ARestoredTextBeginsItsStoreOnceWhoeverPutsItFirst) {
  auto gate = std::make_shared<TextReadGate>();
  gate->open();
  const CarriedText later =
      CarriedText::read_later([] { return std::optional<std::string>(lines_of("S", 1, 3)); }, {20, 10}, gate);
  pty_ring::SharedPtyRing ring(pty_ring::PtyRing(4096));
  const CarriedText reader_copy = later;
  std::thread reader([&] { reader_copy.put_in_store_once(ring); });
  later.put_in_store_once(ring);  // the rebuild's job
  reader.join();
  later.put_in_store_once(ring);
  const std::string next = "NEW\r\n";
  ring.with([&](pty_ring::PtyRing& r) {
    r.push(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(next.data()), next.size()));
    const std::vector<std::uint8_t> held = r.read_from(0);
    EXPECT_EQ(std::string(held.begin(), held.end()), "S1\r\nS2\r\nS3\r\nNEW\r\n");
  });

  const CarriedText rebuilt("OLD");
  rebuilt.mark_in_store();
  pty_ring::SharedPtyRing goes_on(pty_ring::PtyRing(4096));
  rebuilt.put_in_store_once(goes_on);
  goes_on.with([&](pty_ring::PtyRing& r) { EXPECT_EQ(r.end(), 0u); });
}

// Saved texts are read at the daemon's priority, whoever first asks for a
// read: a rebuild's job, whose thread runs lowered, included.
TEST(CarriedText, SavedTextsAreReadAtTheDaemonsPriority) {
  const auto this_threads_priority = [] {
    errno = 0;
    const int p = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
    return errno == 0 ? std::optional<int>(p) : std::nullopt;
  };
  const std::optional<int> own = this_threads_priority();
  ASSERT_TRUE(own);
  auto gate = std::make_shared<TextReadGate>();
  gate->open();
  std::optional<int> read_at;
  const CarriedText later = CarriedText::read_later(
      [&] {
        read_at = this_threads_priority();
        return std::optional<std::string>("S");
      },
      {20, 10}, gate);
  pty_ring::SharedPtyRing ring(pty_ring::PtyRing(4096));
  bool lowered = false;
  std::thread job([&] {
    // As a tab's job lowers its own thread.
    lowered = ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), *own + kJobNice) == 0 &&
              this_threads_priority() > own;
    later.put_in_store_once(ring);
  });
  job.join();
  if (!lowered) GTEST_SKIP() << "a thread's priority cannot be lowered here";
  EXPECT_EQ(read_at, own);
}

}  // namespace
}  // namespace quorvane::headless
