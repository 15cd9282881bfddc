// The packed-matrix argument group as every body that takes it checks it:
// `packed` (m rows of ceil(n_samples/4) bytes), n_samples, and row_flip and
// row_maf (one value per row). The packed-matrix bodies, the relationship
// matrices and the packed association scans all check the group here; each
// check fails with the group's message, of the exception kind the caller's
// subsystem uses. Python-free.
#pragma once

#include <cstdint>

#include "core/values.hpp"

namespace kp::packed {

// Bytes of a packed row of n samples, ceil(n / 4), without the wrap of
// (n + 3) / 4 near 2^64.
constexpr uint64_t packed_row_bytes(uint64_t n) { return n / 4 + (n % 4 != 0 ? 1 : 0); }
// ValueError "{name}={n} does not fit in packed rows of {W} bytes (4 samples
// per byte)" when n_samples needs more than the `width` bytes a packed row
// has, whatever the caller's kind: a count near 2^64, or sample indices below
// it but far past the rows, must never reach a decoder. Every body that takes
// a packed matrix runs it before it uses n_samples.
void check_fits(uint64_t n_samples, uint64_t width, const char* name = "n_samples");
// "n_samples must be > 0", then check_fits.
void check_n_samples(uint64_t n_samples, ArrayRef<uint8_t, 2> packed, ErrKind kind = ErrKind::Default);
// "packed must contain at least one SNP row".
void check_has_rows(ArrayRef<uint8_t, 2> packed, ErrKind kind = ErrKind::Default);
// check_fits, then "packed second dimension mismatch: got W, expected B for
// n_samples=N" (a width wider than n_samples needs); the
// FarmCPU entries (name_n_samples false) stop after "expected B".
void check_width(ArrayRef<uint8_t, 2> packed, uint64_t n_samples, ErrKind kind = ErrKind::Default,
                 bool name_n_samples = true);
// "{name} length mismatch: got L, expected M".
void check_length(const char* name, uint64_t got, uint64_t expected, ErrKind kind = ErrKind::Default);

// The group after n_samples, in its usual order: at least one row (when
// `rows_required`), the width, then the lengths of row_flip and row_maf
// against the packed row count.
struct PackedGroupRules {
  bool rows_required = false;
  ErrKind kind = ErrKind::Default;
};
void check_packed_group(ArrayRef<uint8_t, 2> packed, uint64_t n_samples, ArrayRef<bool, 1> row_flip,
                        ArrayRef<float, 1> row_maf, const PackedGroupRules& rules = {});

}  // namespace kp::packed
