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

// "n_samples must be > 0".
void check_n_samples(uint64_t n_samples, ErrKind kind = ErrKind::Default);
// "packed must contain at least one SNP row".
void check_has_rows(ArrayRef<uint8_t, 2> packed, ErrKind kind = ErrKind::Default);
// "packed second dimension mismatch: got W, expected B for n_samples=N"; the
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
