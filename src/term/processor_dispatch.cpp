// The processor's dispatch: escape, CSI and OSC sequences turned into
// Terminal operations (SGR in processor_sgr.cpp).
#include <string>
#include <string_view>

#include "term/processor.h"

namespace quorvane::term {

// Sequences with too many intermediates are dropped. With no intermediates the final byte alone
// picks the action. With exactly one, '(' ')' '*' '+' pick charset slot 0 to 3, and any final
// other than '0' or 'B' leaves that slot unchanged.
void Processor::esc_dispatch(Terminal& t, std::uint8_t final) {
  if (inter_overflow_) return;
  if (ninter_ == 0) {
    switch (final) {
      case 'D': t.linefeed(); break;
      case 'E': t.newline(); break;
      case 'H': t.set_tab_stop(); break;
      case 'M': t.reverse_index(); break;
      case 'Z': t.identify(0); break;
      case '7': t.save_cursor(); break;
      case '8': t.restore_cursor(); break;
      case 'c': t.reset(); break;
      default: break;
    }
    return;
  }
  // Sequences with two or more intermediates have no action here, so nothing is done.
  if (ninter_ != 1) return;
  const std::uint8_t i = inter_[0];
  if (i == '#' && final == '8') {
    t.decaln();
    return;
  }
  int slot = -1;
  switch (i) {
    case '(': slot = 0; break;
    case ')': slot = 1; break;
    case '*': slot = 2; break;
    case '+': slot = 3; break;
    default: return;
  }
  if (final == '0') t.designate_charset(slot, Charset::SpecialGraphics);
  else if (final == 'B') t.designate_charset(slot, Charset::Ascii);
}

void Processor::csi_dispatch(Terminal& t, std::uint8_t final) {
  // This is set before the overflow check, so even a dropped 'm' sequence keeps the SGR fast path
  // tried first for the next CSI.
  expect_sgr_ = final == 'm';
  if (params_overflow_ || inter_overflow_) return;
  std::uint8_t marker = 0;
  std::uint8_t inter = 0;
  // Bytes 0x3c to 0x3f are a private marker and are accepted only as the first intermediate. Any
  // other byte is the single intermediate. A second of either kind drops the sequence, so "?$"
  // gives marker '?' and inter '$'.
  for (int i = 0; i < ninter_; ++i) {
    const std::uint8_t c = inter_[i];
    if (c >= 0x3c && c <= 0x3f) {
      if (marker != 0 || i != 0) return;
      marker = c;
    } else {
      if (inter != 0) return;
      inter = c;
    }
  }
  // A missing parameter and 0 both count as 1, so CSI A and CSI 0 A both move one row. The goto
  // calls take zero-based values, so CSI 5;10 H goes to row 4, column 9.
  const int p0 = param(0, 1);
  if (inter == 0 && marker == 0) {
    switch (final) {
      case '@': t.insert_blank(p0); return;
      case 'A': t.move_up(p0); return;
      case 'B':
      case 'e': t.move_down(p0); return;
      case 'C':
      case 'a': t.move_forward(p0); return;
      case 'D': t.move_backward(p0); return;
      case 'E': t.move_down(p0, true); return;
      case 'F': t.move_up(p0, true); return;
      case 'G':
      case '`': t.goto_col(p0 - 1); return;
      case 'H':
      case 'f': t.goto_pos(p0 - 1, param(1, 1) - 1); return;
      case 'I': t.tab(p0); return;
      // Erase and tab-clear use fallback 0, since 0 selects a mode there rather than a count.
      case 'J': t.erase_display(param(0, 0)); return;
      case 'K': t.erase_line(param(0, 0)); return;
      case 'L': t.insert_lines(p0); return;
      case 'M': t.delete_lines(p0); return;
      case 'P': t.delete_chars(p0); return;
      case 'S': t.scroll_up(p0); return;
      case 'T':
        // Scrolling down happens only with at most one parameter; longer forms are ignored.
        if (nparams_ <= 1) t.scroll_down(p0);
        return;
      case 'X': t.erase_chars(p0); return;
      case 'Z': t.back_tab(p0); return;
      case 'b': t.repeat_last(p0); return;
      case 'c':
        if (param(0, 0) == 0) t.identify(0);
        return;
      case 'd': t.goto_row(p0 - 1); return;
      case 'g': t.clear_tab_stop(param(0, 0)); return;
      case 'h':
      case 'l':
        // Each parameter is its own mode, so CSI 4;20 h sets modes 4 and 20; with no parameters
        // nothing changes.
        for (int i = 0; i < nparams_; ++i) t.set_mode(params_[i], final == 'h');
        return;
      case 'm': sgr(t); return;
      case 'n': t.device_status(param(0, 0)); return;
      // Missing values reach the terminal as 0, leaving it to choose the region's defaults.
      case 'r': t.set_scroll_region(param(0, 0), param(1, 0)); return;
      case 's': t.save_cursor(); return;
      case 'u': t.restore_cursor(); return;
      case 't':
        switch (param(0, 0)) {
          case 14: t.text_area_size_pixels(); break;
          case 18: t.text_area_size_chars(); break;
          default: break;
        }
        return;
      default: return;
    }
  }
  if (marker == '?' && inter == 0) {
    switch (final) {
      case 'h':
      case 'l':
        for (int i = 0; i < nparams_; ++i) t.set_private_mode(params_[i], final == 'h');
        return;
      case 'J': t.erase_display(param(0, 0)); return;
      case 'K': t.erase_line(param(0, 0)); return;
      case 'n':
        if (param(0, 0) == 6) t.device_status(6);
        return;
      default: return;
    }
  }
  if (marker == '>' && inter == 0 && final == 'c' && param(0, 0) == 0) {
    t.identify('>');
    return;
  }
  // The '?' marker makes the report cover private modes rather than standard ones.
  if (inter == '$' && final == 'p' && (marker == 0 || marker == '?')) {
    t.report_mode(param(0, 0), marker == '?');
    return;
  }
  if (inter == '!' && marker == 0 && final == 'p') {
    t.soft_reset();
    return;
  }
}

// osc_ is split at its first ';' into a code and the rest; without a ';' the rest is empty.
void Processor::osc_dispatch(Terminal& t) {
  const std::string& s = osc_;
  const std::size_t semi = s.find(';');
  const std::string_view code(s.data(), semi == std::string::npos ? s.size() : semi);
  const std::string_view rest =
      semi == std::string::npos ? std::string_view() : std::string_view(s).substr(semi + 1);
  if (code == "0" || code == "2") {
    // A title needs the ';', so "2" alone is ignored while "2;" sets an empty title.
    if (semi == std::string::npos) return;
    t.set_title(std::string(rest));
    return;
  }
  if (code == "4") {
    // Pairs of index and colour; "?" asks for the colour.
    std::string_view r = rest;
    // Each pass reads an index and then a spec. An index with no ';' after it ends the loop. Only
    // the spec "?" with an index from 0 to 255 makes a request, so "4;1;?;2;x" asks for colour 1
    // only.
    while (!r.empty()) {
      const std::size_t a = r.find(';');
      if (a == std::string_view::npos) return;
      const std::string_view idx = r.substr(0, a);
      r = r.substr(a + 1);
      const std::size_t b = r.find(';');
      const std::string_view spec = r.substr(0, b);
      r = b == std::string_view::npos ? std::string_view() : r.substr(b + 1);
      int index = 0;
      bool num = !idx.empty() && idx.size() <= 3;
      for (char c : idx) {
        if (!num) break;  // a long index would overflow
        if (c < '0' || c > '9') num = false;
        else index = index * 10 + (c - '0');
      }
      if (num && index <= 255 && spec == "?") t.color_request(index);
    }
    return;
  }
  if (code == "10" || code == "11" || code == "12") {
    // The code's second digit picks the first slot. Each further spec moves on one slot up to 2,
    // and requests go to 256 plus the slot, so "10;?;?" asks for 256 and 257.
    int which = code[1] - '0';
    std::string_view r = rest;
    while (which <= 2) {
      const std::size_t b = r.find(';');
      const std::string_view spec = r.substr(0, b);
      if (spec == "?") t.color_request(256 + which);
      if (b == std::string_view::npos) break;
      r = r.substr(b + 1);
      ++which;
    }
    return;
  }
  if (code == "52") {
    const std::size_t b = rest.find(';');
    if (b == std::string_view::npos) return;
    const std::string_view sel = rest.substr(0, b);
    const std::string_view data = rest.substr(b + 1);
    // The selector is the first byte of the selection field, or 'c' when it is empty. The data "?"
    // asks for a load; any other data, empty included, is stored as it is.
    const int selector = sel.empty() ? 'c' : static_cast<unsigned char>(sel[0]);
    if (data == "?") t.clipboard_load(selector);
    else t.clipboard_store(selector, std::string(data));
    return;
  }
}

}  // namespace quorvane::term
