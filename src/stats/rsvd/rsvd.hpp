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
#include "io/gfcore/gfcore.hpp"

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
// row of the Gram accumulation (row 0 included). Without `with_u`, U is left
// empty.
// Positions of `values`, descending under the IEEE total order (a NaN with
// the sign bit clear first, -NaN last, +0 above -0); ties keep input order.
std::vector<uint64_t> descending_total_order(std::span<const double> values);
ThinSvd thin_svd_f32(std::span<const float> x, uint64_t rows, uint64_t cols, void (*between_rows)() = nullptr,
                     bool with_u = true);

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
// A sketch as wide as the list (L = n) is replaced by the identity: the
// result is then the whole decomposition, whatever power, seed and tol say.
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

// ---------------------------------------------------------------- streaming decomposition

// The settings of one streaming call, handed to the back end, the row
// sources and every pass.
struct StreamOptions {
  std::string genotype_path;
  std::optional<std::string> delimiter;
  uint64_t mmap_window_mb = 0;
  float maf = 0.0f;
  float missing_rate = 1.0f;
  bool snps_only = false;
};

// A PLINK fileset mapped whole for one call, with the rows that passed the
// filters (ascending .bed row numbers), their minor-allele frequencies and
// flips (p > 0.5). The payload starts at byte 3 of the mapping.
struct PackedBedBackend {
  gf::ReadOnlyMap map;
  uint64_t n = 0, b = 0, total_rows = 0;
  std::vector<uint64_t> active;
  std::vector<float> row_freq;
  std::vector<uint8_t> row_flip;
};

// The prefix of a complete PLINK fileset named by `path` (a .bed, .bim or
// .fam extension in any case is dropped), or nothing.
std::optional<std::string> resolve_plink_prefix(const std::string& path);
// Both alleles, trimmed, one letter of A, C, G, T in either case.
bool is_biallelic_snp_alleles(std::string_view allele0, std::string_view allele1);
// The back end, or nothing when KELPRA_RSVD_BED_PACKED is off or the path is
// no complete PLINK fileset. Failures (RuntimeError): the .fam and .bim
// readers', "no samples found in PLINK input", the .bed's ("Only SNP-major
// BED supported", "BED payload size mismatch: file={}, expected={}", ...).
std::optional<PackedBedBackend> open_packed_bed_backend(const StreamOptions& o);

// The stream passes re-read the input through a fresh row source, filtering
// each row; the packed passes read the back end's mapping on the
// process-wide pool. Failures are RuntimeError with the pass's message.
// First pass: appends each kept row's frequency; with varsum, adds 2f(1-f).
// Returns (kept rows, samples).
std::pair<uint64_t, uint64_t> rsvd_stream_freq_pass(const StreamOptions& o, std::vector<float>& row_freq,
                                                    double* varsum = nullptr);
std::vector<float> rsvd_stream_a_omega(const StreamOptions& o, const std::vector<float>& q,
                                       const std::vector<float>& row_freq, uint64_t m, uint64_t n, uint64_t l);
std::vector<float> rsvd_stream_at_omega(const StreamOptions& o, const std::vector<float>& w,
                                        const std::vector<float>& row_freq, uint64_t m, uint64_t n, uint64_t l);
std::vector<float> rsvd_packed_a_omega(const PackedBedBackend& be, const std::vector<float>& q, uint64_t l);
std::vector<float> rsvd_packed_at_omega(const PackedBedBackend& be, const std::vector<float>& w, uint64_t l,
                                        uint64_t tile);

// A switch read at every call: on for any set value but the empty one and
// "0", "no", "off", "false" (trimmed, any case).
bool rsvd_env_flag(const char* name);
// "[RSVD-DEBUG] {stage} rss=... {detail}" on standard output when
// KP_RSVD_RSS_DEBUG or KP_PCA_RSS_DEBUG is on.
void rsvd_rss_debug(std::string_view stage, std::string_view detail);

struct StreamIn {
  std::string genotype_path;
  uint64_t k{};
  uint64_t seed{42};
  uint64_t power{5};
  double tol{1e-1};
  bool snps_only{true};
  double maf{0.02};
  double missing_rate{0.05};
  std::optional<std::string> delimiter{};
  uint64_t mmap_window_mb{0};
};
struct StreamOut {
  OwnedArray<float> eigvals;  // (k,)
  OwnedArray<float> eigvecs;  // (m, k) SNP vectors or (n, k) sample vectors
};
// Leading components of the centred matrix of the input, never held: squared
// singular values with SNP-space vectors, or (sample form) values over the
// variance sum 2f(1-f) with sample-space vectors. Holds the interpreter lock;
// packed passes run on the process-wide pool.
StreamOut rsvd_stream(const StreamIn& in);
StreamOut rsvd_stream_sample(const StreamIn& in);

}  // namespace kp::rsvd
