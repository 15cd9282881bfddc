// Randomized SVD of the centred genotype matrix, never formed: the products
// A*Omega, A^T*Omega and one power step over uint8 codes held in memory (for a
// decomposition driven from Python), the building blocks every randomized
// SVD here shares (seeded Gaussian test matrix, tile width setting, thin SVD
// through the float64 Gram matrix), and the whole decomposition of the packed
// 2-bit matrix restricted to a sample list. Python-free.
//
// Centring: over codes G (M x N, 3 missing), A[j,i] = float(G[j,i]) - (f[j] +
// f[j]) in float32 for a called cell and 0 for a missing one; over packed rows,
// A[r][t] = v - 2 * row_maf[r] with v the (flipped) genotype value of sample
// S[t]. Every product is float32 with no fused multiply-add; each output
// element is one sequential sum in a fixed order (row rules), or sums over
// row ranges joined in the pool's split order (tiled / folded rules: last
// bits may vary between runs).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "core/values.hpp"

namespace kp::rsvd {

// ---------------------------------------------------------------- in-memory products

struct AOmegaIn {
  ArrayRef<uint8_t, 2> g;
  ArrayRef<float, 2> omega;
  ArrayRef<float, 1> f;
};
struct AOmegaInplaceIn {
  ArrayRef<uint8_t, 2> g;
  ArrayRef<float, 2> omega;
  ArrayRef<float, 1> f;
  ArrayMut<float, 2> out;
};
struct AtOmegaInplaceIn {
  ArrayRef<uint8_t, 2> g;
  ArrayRef<float, 2> omega;
  ArrayRef<float, 1> f;
  ArrayMut<float, 2> out;
  std::optional<uint64_t> tile_cols{};
};
struct PowerStepIn {
  ArrayRef<uint8_t, 2> g;
  ArrayRef<float, 2> omega;
  ArrayRef<float, 1> f;
  ArrayMut<float, 2> y_out;
  ArrayMut<float, 2> g_small_out;
  std::optional<uint64_t> tile_cols{};
};

// New (M, l) / (N, l) arrays; omega and f in any layout. Run in the caller's pool.
OwnedArray<float> multiply_a_omega(const AOmegaIn& in);
OwnedArray<float> multiply_at_omega(const AOmegaIn& in);
// Into the caller's row-major outputs (only element counts compared).
void multiply_a_omega_inplace(const AOmegaInplaceIn& in);
void multiply_at_omega_inplace(const AtOmegaInplaceIn& in);
// A*Omega into g_small_out, then A^T*(A*Omega) into y_out.
void power_step_inplace(const PowerStepIn& in);

// ---------------------------------------------------------------- building blocks

// rows*cols standard normal draws (Ziggurat) of the ChaCha12 generator seeded
// with `seed`, in row-major order, each rounded to float32.
std::vector<float> gaussian_omega_f32(uint64_t rows, uint64_t cols, uint64_t seed);

// Tile width from KELPRA_ADMX_RSVD_TILE, read at every call: a decimal count
// (optional '+', blanks trimmed), 0 read as 1; anything else 1024.
uint64_t rsvd_tile_rows();

struct ThinSvd {
  std::vector<float> u;  // rows x cols, row-major
  std::vector<float> s;  // cols, descending
  std::vector<float> v;  // cols x cols, row-major; column j belongs to s[j]
};
// Thin SVD of a row-major rows x cols float32 block through the float64 Gram
// matrix X^T X: S = sqrt(max(lambda, 1e-12)) in float32 (NaN lambda counts as
// 1e-12), eigenpairs ordered descending under the IEEE total order (stable),
// U = X V / S. Throws Error "invalid matrix shape for thin SVD" for a zero
// dimension, then "matrix buffer size mismatch in thin SVD: len=L, expected=E".
// `between_rows`, when given, runs on the calling thread before every 1024th
// row of the Gram accumulation (row 0 included).
// Positions of `values`, descending under the IEEE total order (a NaN with
// the sign bit clear first, -NaN last, +0 above -0); ties keep input order.
std::vector<uint64_t> descending_total_order(std::span<const double> values);
ThinSvd thin_svd_f32(std::span<const float> x, uint64_t rows, uint64_t cols, void (*between_rows)() = nullptr);

// ---------------------------------------------------------------- packed subset

struct PackedSubsetIn {
  ArrayRef<uint8_t, 2> packed;
  uint64_t n_samples{};
  uint64_t k{};
  std::optional<ArrayRef<int64_t, 1>> sample_indices{};
  uint64_t seed{42};
  uint64_t power{5};
  double tol{0.1};
};
struct PackedSubsetOut {
  OwnedArray<float> eigvals;   // (K,)
  OwnedArray<float> eigvecs;   // (n, K), row t for list position t
  OwnedArray<float> row_maf;   // (m,)
  OwnedArray<bool> row_flip;   // (m,)
};
// Leading eigenpairs of A^T A / D over the sample list (D = sum 2 maf (1 -
// maf)). Validates with the lock held; the core runs with it released and
// checks for Ctrl+C between tiles and chunks. Returns min(k, n, L) components,
// L the sketch width (fewer SNP rows than components give fewer components).
PackedSubsetOut packed_subset(const PackedSubsetIn& in);

// The core pieces, row-major buffers (exposed for the test module).
struct RowStats {
  std::vector<float> maf;
  std::vector<uint8_t> flip;
  double denom = 0.0;
};
RowStats packed_subset_row_stats(std::span<const uint8_t> packed, uint64_t m, uint64_t b,
                                 std::span<const uint64_t> samples);
// Modified Gram-Schmidt of a row-major r x c block: (Q, column norms).
std::pair<std::vector<float>, std::vector<float>> qr_normalize_mgs(std::span<const float> x, uint64_t r, uint64_t c);
// LU normalisation of an n x l iterate (l <= n), Gram-Schmidt when it is not
// usable: (basis, produced by the LU route).
std::pair<std::vector<float>, bool> lu_normalize_with_qr_fallback(std::span<const float> z, uint64_t n, uint64_t l);

}  // namespace kp::rsvd
