// Push throughput of the tab output store, and the raw-deflate sealing bound
// it is held against: how fast 128 KiB blocks of the same payload compress
// at level 1 on this machine. Usage: bench_pty_ring [MiB per case, default 64]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lib/counting_allocator.h"
#include "lib/zlib_util.h"
#include "pty_ring/pty_ring.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace qr = quorvane::pty_ring;

// Builds terminal-like lines (colour escapes, a listing row, a random file number, CRLF) until at
// least n bytes, then trims to exactly n. The fixed seed makes every run push the same
// compressible text.
std::vector<std::uint8_t> text_payload(std::size_t n) {
  std::vector<std::uint8_t> v;
  v.reserve(n);
  std::mt19937 rng(7);
  std::size_t line = 0;
  while (v.size() < n) {
    std::string s = "\x1b[32m" + std::to_string(line++) + "\x1b[0m drwxr-xr-x  2 user user 4096 file_";
    s += std::to_string(rng() % 100000);
    s += ".txt\r\n";
    v.insert(v.end(), s.begin(), s.end());
  }
  v.resize(n);
  return v;
}

// Uniform printable ASCII (0x20 plus 0..94), fixed seed, so deflate gains little: the hard case
// for sealing.
std::vector<std::uint8_t> random_payload(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::mt19937 rng(11);
  for (auto& b : v) b = static_cast<std::uint8_t>(0x20 + rng() % 95);
  return v;
}

// Returns 0 for a zero duration instead of dividing by it. Example: 64 MiB in 0.5 s gives 128.
double mib_per_s(std::size_t bytes, Clock::duration d) {
  const double s = std::chrono::duration<double>(d).count();
  return s > 0 ? static_cast<double>(bytes) / (1024.0 * 1024.0) / s : 0.0;
}

struct PushFigures {
  double mib_s = 0;
  double allocs_per_mib = 0;
  std::uint64_t live_after = 0;  // bytes held by the store at the end (approximate: process-wide delta)
};

// Live bytes are sampled before the ring is made, so live_after includes the ring itself. The
// allocation count starts after construction, so it counts only pushes and sealing. drain_seals
// runs inside the timed span, so any sealing still pending is paid for here.
PushFigures bench_push(const std::vector<std::uint8_t>& payload, std::size_t piece, std::size_t total) {
  const std::uint64_t live0 = quorvane::lib::live_bytes();
  auto ring = std::make_unique<qr::PtyRing>(qr::kTabRingCapacity);
  const std::uint64_t allocs0 = quorvane::lib::alloc_count();
  std::size_t done = 0;
  std::size_t pos = 0;
  const auto t0 = Clock::now();
  while (done < total) {
    // Slices never straddle the payload's end. Example: 1 MiB pieces over 16 MiB wrap to 0 after
    // the 16th push, since 16 + 1 > 16.
    if (pos + piece > payload.size()) pos = 0;
    ring->push(std::span<const std::uint8_t>(payload.data() + pos, piece));
    pos += piece;
    done += piece;
  }
  ring->drain_seals();
  PushFigures f;
  f.mib_s = mib_per_s(done, Clock::now() - t0);
  // done is a whole number of pieces, so it can exceed total when total is not a multiple of
  // piece; the rate uses done.
  f.allocs_per_mib = static_cast<double>(quorvane::lib::alloc_count() - allocs0) / (done / (1024.0 * 1024.0));
  f.live_after = quorvane::lib::live_bytes() - live0;
  return f;
}

// Compresses seal-sized slices with the ring's own level into one reused buffer, wrapping like
// bench_push; the result is the speed the push figures are held against.
double bench_seal_bound(const std::vector<std::uint8_t>& payload, std::size_t total) {
  std::vector<std::uint8_t> out;
  std::size_t done = 0;
  std::size_t pos = 0;
  const auto t0 = Clock::now();
  while (done < total) {
    if (pos + qr::kSealBlock > payload.size()) pos = 0;
    (void)quorvane::lib::raw_deflate(quorvane::lib::ByteSpan(payload.data() + pos, qr::kSealBlock),
                                     qr::kSealLevel, out);
    pos += qr::kSealBlock;
    done += qr::kSealBlock;
  }
  return mib_per_s(done, Clock::now() - t0);
}

// Fills with 64 KiB pushes until end() reaches 8 MiB, then times 20 reads from offset 0.
// Throughput counts only the bytes read_from returns.
double bench_read(const std::vector<std::uint8_t>& payload) {
  qr::PtyRing ring(qr::kTabRingCapacity);
  for (std::size_t pos = 0; pos + 65536 <= payload.size() && ring.end() < 8u * 1024 * 1024; pos += 65536)
    ring.push(std::span<const std::uint8_t>(payload.data() + pos, 65536));
  std::size_t done = 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < 20; ++i) done += ring.read_from(0).size();
  return mib_per_s(done, Clock::now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric or zero argument parses as 0 and falls back to 64 MiB.
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const std::size_t total = (mib == 0 ? 64 : mib) * 1024 * 1024;
  const auto text = text_payload(16 * 1024 * 1024);
  const auto rnd = random_payload(16 * 1024 * 1024);

  std::printf("%-28s %12s %12s %14s %14s\n", "case", "text MiB/s", "random MiB/s", "allocs/MiB", "store KiB");
  std::printf("%-28s %12.1f %12.1f\n", "seal bound (deflate L1)", bench_seal_bound(text, total),
              bench_seal_bound(rnd, total));
  for (std::size_t piece : {std::size_t{4096}, std::size_t{65536}, std::size_t{1 << 20}}) {
    const std::string name = "push " + std::to_string(piece / 1024) + " KiB";
    const PushFigures t = bench_push(text, piece, total);
    const PushFigures r = bench_push(rnd, piece, total);
    std::printf("%-28s %12.1f %12.1f %6.1f/%-7.1f %6llu/%-7llu\n", name.c_str(), t.mib_s, r.mib_s,
                t.allocs_per_mib, r.allocs_per_mib, static_cast<unsigned long long>(t.live_after / 1024),
                static_cast<unsigned long long>(r.live_after / 1024));
  }
  std::printf("%-28s %12.1f %12.1f\n", "read_from(0), 4 MiB store", bench_read(text), bench_read(rnd));
  return 0;
}
