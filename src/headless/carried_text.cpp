#include "headless/carried_text.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <semaphore>
#include <system_error>
#include <thread>
#include <utility>

#include "lib/memory_return.h"
#include "lib/utf8.h"
#include "term/rows_copy.h"
#include "term/width.h"
#include "term_export/export_text.h"
#include "term_export/strip_ansi.h"

namespace quorvane::headless {

namespace {

// Saved texts read and measured at once in the whole process: a restart of
// many full tabs reads them a few at a time, beside the tabs and listeners
// that go on meanwhile.
constexpr std::ptrdiff_t kTextReadsAtOnce = 4;
std::counting_semaphore<kTextReadsAtOnce>& text_reads() {
  static auto* reads = new std::counting_semaphore<kTextReadsAtOnce>(kTextReadsAtOnce);  // never destroyed
  return *reads;
}

// The saved text cut to the bound in place: its newest lines stay in the
// buffer they were read into, which is then trimmed.
std::shared_ptr<const std::string> read_and_cut(const std::function<std::optional<std::string>()>& read,
                                                CarriedBound bound) {
  text_reads().acquire();
  struct Release {
    ~Release() { text_reads().release(); }
  } release;
  std::optional<std::string> text = read ? read() : std::nullopt;
  if (!text) return nullptr;
  const std::size_t kept = last_rows(*text, bound).size();
  if (kept != text->size()) {
    text->erase(0, text->size() - kept);
    text->shrink_to_fit();
  }
  return std::make_shared<const std::string>(std::move(*text));
}

// A few threads kept for reading saved texts: what a read allocates (the
// kept text among it) lives in their heaps, not in one more heap per tab.
// They run at the priority of the thread that first makes a text to be
// read later (the daemon's start-up), never at a caller's: a thread takes
// its maker's niceness, and a tab's job, which runs lowered, could never
// raise it back.
class TextReaders {
 public:
  // Starts the threads, once; those that cannot be made are left out.
  void start() {
    std::lock_guard<std::mutex> g(mu_);
    if (started_) return;
    started_ = true;
    while (threads_ < kTextReadsAtOnce && start_thread()) {
    }
  }

  void run(const std::function<void()>& job) {
    Task task{&job};
    {
      std::unique_lock<std::mutex> g(mu_);
      if (threads_ == 0) {
        g.unlock();
        job();  // no thread at all: here
        return;
      }
      queue_.push_back(&task);
    }
    cv_.notify_all();
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return task.done; });
  }

 private:
  struct Task {
    const std::function<void()>* job;
    bool done = false;
  };

  bool start_thread() {
    try {
      std::thread([this] { loop(); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    ++threads_;
    return true;
  }

  void loop() {
    for (;;) {
      Task* task;
      {
        std::unique_lock<std::mutex> g(mu_);
        cv_.wait(g, [&] { return !queue_.empty(); });
        task = queue_.front();
        queue_.pop_front();
      }
      try {
        (*task->job)();
      } catch (...) {
        // The job's own failure: the tab goes on without its text.
      }
      {
        std::lock_guard<std::mutex> g(mu_);
        task->done = true;
      }
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task*> queue_;
  std::ptrdiff_t threads_ = 0;
  bool started_ = false;
};

TextReaders& text_readers() {
  static auto* readers = new TextReaders();  // never destroyed: its threads run on
  return *readers;
}

}  // namespace

void on_text_reader(const std::function<void()>& job) { text_readers().run(job); }

void TextReadGate::open() {
  {
    std::lock_guard<std::mutex> g(mu_);
    open_ = true;
  }
  cv_.notify_all();
}

void TextReadGate::wait() const {
  std::unique_lock<std::mutex> g(mu_);
  cv_.wait(g, [&] { return open_; });
}

bool TextReadGate::is_open() const {
  std::lock_guard<std::mutex> g(mu_);
  return open_;
}

struct CarriedText::State {
  // A text read later: how, within which bound, and once which gate opens.
  std::function<std::optional<std::string>()> read;
  CarriedBound bound;
  std::shared_ptr<const TextReadGate> gate;

  std::atomic<bool> done{false};  // `text` is known
  std::mutex mu;
  std::condition_variable cv;
  bool reading = false;
  std::shared_ptr<const std::string> text;  // once done

  std::atomic<bool> shown{false};
  std::mutex store_mu;  // held while the text goes into a store
  bool in_store = false;

  const std::string* get() {
    if (done.load(std::memory_order_acquire)) return text.get();
    std::unique_lock<std::mutex> g(mu);
    if (reading) {
      cv.wait(g, [&] { return done.load(std::memory_order_acquire); });
      return text.get();
    }
    if (done.load(std::memory_order_acquire)) return text.get();
    reading = true;
    g.unlock();
    std::shared_ptr<const std::string> got;
    try {
      got = read_and_cut(read, bound);
    } catch (...) {
      // Out of memory while reading: the tab carries no text, as when its
      // saved text cannot be read.
    }
    g.lock();
    text = std::move(got);
    read = nullptr;
    done.store(true, std::memory_order_release);
    cv.notify_all();
    return text.get();
  }
};

CarriedText::CarriedText(std::string text) : state_(std::make_shared<State>()) {
  state_->text = std::make_shared<const std::string>(std::move(text));
  state_->done.store(true, std::memory_order_release);
}

CarriedText CarriedText::read_later(std::function<std::optional<std::string>()> read, CarriedBound bound,
                                    std::shared_ptr<const TextReadGate> gate) {
  // Made here, where restored texts are made, at the daemon's priority.
  text_readers().start();
  CarriedText out;
  out.state_ = std::make_shared<State>();
  out.state_->read = std::move(read);
  out.state_->bound = bound;
  out.state_->gate = std::move(gate);
  return out;
}

bool CarriedText::ready() const { return !state_ || state_->done.load(std::memory_order_acquire); }

void CarriedText::wait_for_gate() const {
  if (!ready() && state_->gate) state_->gate->wait();
}

const std::string* CarriedText::read() const { return state_ ? state_->get() : nullptr; }

void CarriedText::mark_shown() const {
  if (state_) state_->shown.store(true, std::memory_order_release);
}

bool CarriedText::shown() const { return state_ && state_->shown.load(std::memory_order_acquire); }

void CarriedText::mark_in_store() const {
  if (!state_) return;
  std::lock_guard<std::mutex> g(state_->store_mu);
  state_->in_store = true;
}

void CarriedText::put_in_store_once(pty_ring::SharedPtyRing& ring) const {
  if (!state_) return;
  std::lock_guard<std::mutex> g(state_->store_mu);
  if (state_->in_store) return;
  state_->in_store = true;
  if (ready()) {
    if (const std::string* text = read()) put_carried_text_in_store(ring, *text);
    return;
  }
  on_text_reader([&] {
    if (const std::string* text = read()) put_carried_text_in_store(ring, *text);
    // What the read and the measuring used beside the kept text (the whole
    // saved file, its decoded copy, the store's input) goes back to the
    // system.
    lib::return_free_pages();
  });
}

void put_carried_text_in_store(pty_ring::SharedPtyRing& ring, std::string_view text) {
  if (text.empty()) return;
  std::uint64_t capacity = 0;
  if (!ring.with([&](pty_ring::PtyRing& r) { capacity = r.capacity(); })) return;
  // Only the tail the store can hold goes in: whole lines from the first
  // one that fits (each takes its bytes and "\r\n").
  std::uint64_t total = 0;
  for_each_carried_line(text, [&](std::string_view line) { total += line.size() + 2; });
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(std::min(total, capacity)));
  for_each_carried_line(text, [&](std::string_view line) {
    if (total > capacity) {
      total -= line.size() + 2;  // now the bytes of the lines after this one
      if (total >= capacity) return;
      // The line the store's front falls in: its tail, when more than the
      // line's end fits.
      // It begins where a character or a sequence begins, never inside one.
      const std::uint64_t room = capacity - total;
      if (room <= 2) return;
      line = line.substr(piece_start_from(line, line.size() - static_cast<std::size_t>(room - 2)));
    }
    bytes.append(line);
    bytes.append("\r\n");
  });
  (void)ring.with([&](pty_ring::PtyRing& r) {
    r.push(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  });
}

CarriedBound carried_text_bound(int cols, int screen_rows, int scrollback) {
  return CarriedBound{std::max(cols, 1),
                      static_cast<std::size_t>(std::max(scrollback, 0)) + static_cast<std::size_t>(std::max(screen_rows, 1))};
}

CarriedBound carried_text_bound(const term::Terminal& terminal) {
  const term::Grid& g = terminal.main_grid();
  return carried_text_bound(g.cols(), g.screen_rows(), g.max_history());
}

CarriedBound carried_text_bound(const term::Terminal& terminal, std::size_t rows) {
  const term::Grid& g = terminal.main_grid();
  return CarriedBound{std::max(g.cols(), 1),
                      std::max(rows, static_cast<std::size_t>(std::max(g.screen_rows(), 1)))};
}

std::size_t rows_of_line(std::string_view line, int cols) {
  // Only what a terminal prints takes room: escape sequences and control
  // characters are left out, measured where they stand.
  std::size_t width = 0;
  term_export::for_each_kept(line, [&](char32_t c, std::string_view) {
    if (!lib::is_control_char(c)) width += static_cast<std::size_t>(term::char_width(c));
  });
  const std::size_t per_row = static_cast<std::size_t>(std::max(cols, 1));
  return std::max<std::size_t>(1, (width + per_row - 1) / per_row);
}

namespace {

// Where the last `rows` rows of one line that fills more begin: at the first
// character printed on the first of them (the line wraps from its start,
// every `cols` columns), so escape sequences and multi-byte characters are
// never cut.
std::size_t start_of_last_rows(std::string_view line, int cols, std::size_t rows) {
  const std::size_t per_row = static_cast<std::size_t>(std::max(cols, 1));
  const std::size_t skipped = (rows_of_line(line, cols) - rows) * per_row;  // columns of the rows left out
  std::size_t width = 0;
  std::size_t start = line.size();
  term_export::for_each_kept(line, [&](char32_t c, std::string_view bytes) {
    if (start != line.size() || lib::is_control_char(c)) return;
    if (width >= skipped) {
      start = static_cast<std::size_t>(bytes.data() - line.data());
      return;
    }
    width += static_cast<std::size_t>(term::char_width(c));
  });
  return start;
}

// Where the newest `most` bytes of `text` begin at the earliest: where a
// piece begins in the line the bound falls in (the next line's start when
// none does there).
std::size_t start_within_bytes(std::string_view text, std::size_t most) {
  if (text.size() <= most) return 0;
  const std::size_t cut = text.size() - most;
  const std::size_t nl = text.rfind('\n', cut - 1);
  const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  const std::size_t line_end = std::min(text.find('\n', cut), text.size());
  const std::size_t at =
      line_start + piece_start_from(text.substr(line_start, line_end - line_start), cut - line_start);
  return at < line_end ? at : std::min(line_end + 1, text.size());
}

}  // namespace

std::string_view last_rows(std::string_view text, CarriedBound bound) {
  // A line feed that ends the text ends its last line; it starts none.
  std::size_t line_end = text.size();
  if (line_end > 0 && text[line_end - 1] == '\n') --line_end;
  std::size_t start = 0;  // the kept part is text[start, ...)
  bool kept = false;
  std::size_t rows = 0;
  while (true) {
    const std::size_t nl = line_end == 0 ? std::string_view::npos : text.rfind('\n', line_end - 1);
    const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
    const std::string_view line = text.substr(line_start, line_end - line_start);
    const std::size_t line_rows = rows_of_line(line, bound.cols);
    rows += line_rows;
    if (rows > bound.rows) {
      // The line fills more than what is left of the rows the terminal
      // keeps: its tail, the rows the terminal would still hold of it.
      const std::size_t left = bound.rows - (rows - line_rows);
      if (left > 0) {
        start = line_start + start_of_last_rows(line, bound.cols, left);
        kept = true;
      }
      break;
    }
    start = line_start;
    kept = true;
    if (nl == std::string_view::npos) break;
    line_end = nl;
  }
  if (!kept) return std::string_view();
  return text.substr(std::max(start, start_within_bytes(text, carried_bytes(bound))));
}

std::size_t carried_bytes(CarriedBound bound) {
  const auto cols = static_cast<std::size_t>(std::max(bound.cols, 1));
  return bound.rows * (cols * kCarriedBytesPerCell + kCarriedBytesPerRow);
}

std::size_t piece_start_from(std::string_view line, std::size_t at) {
  if (at == 0) return 0;
  std::size_t found = line.size();
  term_export::for_each_piece(line, [&](char32_t, std::string_view bytes, bool) {
    const auto begins = static_cast<std::size_t>(bytes.data() - line.data());
    if (found == line.size() && begins >= at) found = begins;
  });
  return found;
}

std::string carried_then(std::string_view carried, std::string_view shown, CarriedBound bound) {
  if (shown.empty()) return std::string(last_rows(carried, bound));
  if (carried.empty()) return std::string(shown);
  // The rows the shown text fills leave the rest to the carried text's end.
  std::size_t shown_rows = 0;
  for (std::size_t pos = 0;;) {
    const std::size_t nl = shown.find('\n', pos);
    shown_rows += rows_of_line(shown.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos),
                               bound.cols);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (shown_rows >= bound.rows) return std::string(shown);
  const std::string_view before = last_rows(carried, CarriedBound{bound.cols, bound.rows - shown_rows});
  std::string out;
  out.reserve(before.size() + 1 + shown.size());
  out.append(before);
  if (!before.empty() && before.back() != '\n') out.push_back('\n');
  out.append(shown);
  return out;
}

bool carried_goes_in_front(const CarriedText& carried, const term::Terminal& terminal) {
  return !carried.shown() && terminal.main_rows_lost() == 0;
}

std::string text_a_tab_saves(const std::shared_ptr<term::SharedTerminal>& terminal, const CarriedText& carried,
                             std::optional<std::size_t> rows) {
  // Read (or waited for) before the terminal is locked: the tab's reader
  // never waits for a saved file.
  const std::string* text = carried.read();
  if (!terminal) return text ? *text : std::string();
  struct Taken {
    term::RowsCopy rows;
    CarriedBound bound;
    bool carried_goes_in_front = false;
  };
  const Taken taken = terminal->with([&](term::Terminal& t) {
    const term::Grid& g = t.main_grid();
    const CarriedBound bound = rows ? carried_text_bound(t, *rows) : carried_text_bound(t);
    const std::size_t total = static_cast<std::size_t>(g.total_rows());
    const std::size_t copied = std::min(bound.rows, total);
    // Taken under the same lock as the rows: the text joins them only when
    // every row the tab showed since is taken too.
    return Taken{term::copy_main_rows(t, copied), bound,
                 text && copied == total && carried_goes_in_front(carried, t)};
  });
  std::string shown = term_export::export_text(taken.rows, std::nullopt).text;
  if (!taken.carried_goes_in_front) return shown;
  return carried_then(*text, shown, taken.bound);
}

}  // namespace quorvane::headless
