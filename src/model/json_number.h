// Number layout of the JSON writer: integers in plain decimal; floating-point
// numbers with the fewest digits that read back to the same value at the
// field's precision, as a plain decimal with a fraction inside
// [1e-5, 1e16) (32-bit: [1e-6, 1e13)), otherwise as d.ddde+X / d.ddde-X;
// NaN and the infinities as null.
#pragma once

#include <cstdint>
#include <string>

namespace quorvane::model {

void append_u64(std::string& out, std::uint64_t v);
void append_i64(std::string& out, std::int64_t v);
void append_f64(std::string& out, double v);
void append_f32(std::string& out, float v);

std::string format_f64(double v);
std::string format_f32(float v);

}  // namespace quorvane::model
