// Where Terminal keeps the private (DEC) modes it reports: one bit each.
#pragma once

namespace quorvane::term::detail {

// Bit of a kept private mode in Terminal::private_modes_, or -1.
inline int mode_bit(int mode) {
  switch (mode) {
    case 1: return 0;
    case 6: return 1;
    case 7: return 2;
    case 12: return 3;
    case 25: return 4;
    case 1000: return 5;
    case 1002: return 6;
    case 1003: return 7;
    case 1004: return 8;
    case 1005: return 9;
    case 1006: return 10;
    case 1007: return 11;
    case 1042: return 12;
    case 1049: case 1047: case 47: return 13;
    case 2004: return 14;
    case 2026: return 15;
    default: return -1;
  }
}

}  // namespace quorvane::term::detail
