/*
 * Runs the shared argument checks for a packed genotype matrix, each failing through fail with a
 * fixed message. The row-fit check raises ValueError whatever kind the caller passes; the other
 * checks use the caller's kind. check_width and check_packed_group both run the fit check first,
 * so a sample count too large for the row gets the fit message and not a width mismatch.
 */
#include "stats/packed/packed_group.hpp"

#include <string>

namespace kp::packed {

// packed_row_bytes is ceil(n/4): 9 samples need 3 bytes, so a width of 2 fails here.
void check_fits(uint64_t n_samples, uint64_t width, const char* name) {
  if (packed_row_bytes(n_samples) > width)
    fail(ErrKind::Value, std::string(name) + "=" + std::to_string(n_samples) + " does not fit in packed rows of " +
                             std::to_string(width) + " bytes (4 samples per byte)");
}

void check_n_samples(uint64_t n_samples, ArrayRef<uint8_t, 2> packed, ErrKind kind) {
  if (n_samples == 0) fail(kind, "n_samples must be > 0");
  check_fits(n_samples, static_cast<uint64_t>(packed.shape[1]));
}

void check_has_rows(ArrayRef<uint8_t, 2> packed, ErrKind kind) {
  if (packed.shape[0] == 0) fail(kind, "packed must contain at least one SNP row");
}

// The fit check comes first so that want is computed for a count the row can hold; then only an
// exact width passes. Example: 10 samples need 3 bytes, and a width of 4 fails with "got 4,
// expected 3".
void check_width(ArrayRef<uint8_t, 2> packed, uint64_t n_samples, ErrKind kind, bool name_n_samples) {
  check_fits(n_samples, static_cast<uint64_t>(packed.shape[1]));
  const uint64_t want = packed_row_bytes(n_samples);
  const uint64_t got = static_cast<uint64_t>(packed.shape[1]);
  if (got != want)
    fail(kind, "packed second dimension mismatch: got " + std::to_string(got) + ", expected " + std::to_string(want) +
                   (name_n_samples ? " for n_samples=" + std::to_string(n_samples) : std::string()));
}

void check_length(const char* name, uint64_t got, uint64_t expected, ErrKind kind) {
  if (got != expected)
    fail(kind, std::string(name) + " length mismatch: got " + std::to_string(got) + ", expected " +
                   std::to_string(expected));
}

// row_flip and row_maf are checked by shape only, so strided arrays pass this group check.
void check_packed_group(ArrayRef<uint8_t, 2> packed, uint64_t n_samples, ArrayRef<bool, 1> row_flip,
                        ArrayRef<float, 1> row_maf, const PackedGroupRules& rules) {
  if (rules.rows_required) check_has_rows(packed, rules.kind);
  check_width(packed, n_samples, rules.kind);
  const uint64_t m = static_cast<uint64_t>(packed.shape[0]);
  check_length("row_flip", static_cast<uint64_t>(row_flip.shape[0]), m, rules.kind);
  check_length("row_maf", static_cast<uint64_t>(row_maf.shape[0]), m, rules.kind);
}

}  // namespace kp::packed
