// Test-only entries of the randomized-SVD building blocks: the Gaussian test
// matrix, the tile width setting, the thin SVD and the sample-space
// normalisations, the size texts of the stage lines and the SNP allele test.
#include <tuple>
#include <vector>

#include "io/gfreader/gfreader.hpp"
#include "py/bind.hpp"
#include "stats/rsvd/rsvd.hpp"
#include "stats/rsvd/rsvd_packed_kernels.hpp"

namespace kp::py::rsvdfix {
namespace {

OwnedArray<float> owned(const std::vector<float>& v, int64_t rows, int64_t cols) {
  auto a = OwnedArray<float>::uninit({rows, cols});
  for (size_t i = 0; i < v.size(); ++i) a[i] = v[i];
  return a;
}

// gaussian_omega_f32(rows, cols, seed) as a (rows, cols) array.
const auto kOmega = function(
    sig("rsvd_fx_gaussian_omega", arg<uint64_t>("rows"), arg<uint64_t>("cols"), arg<uint64_t>("seed")),
    [](uint64_t rows, uint64_t cols, uint64_t seed) {
      return owned(rsvd::gaussian_omega_f32(rows, cols, seed), static_cast<int64_t>(rows), static_cast<int64_t>(cols));
    });
KP_EXPORT_FUNCTION(rsvd_fx_gaussian_omega, kOmega);

const auto kTile = function(sig("rsvd_fx_tile_rows"), []() { return rsvd::rsvd_tile_rows(); });
KP_EXPORT_FUNCTION(rsvd_fx_tile_rows, kTile);

// (U, S, V) of a float32 matrix taken as a flat block of `rows` x `cols`.
const auto kThinSvd = function(
    sig("rsvd_fx_thin_svd", arg<ArrayRef<float, 1>>("x"), arg<uint64_t>("rows"), arg<uint64_t>("cols")),
    [](ArrayRef<float, 1> x, uint64_t rows, uint64_t cols) {
      const std::vector<float> buf = x.to_vector();
      rsvd::ThinSvd r = rsvd::thin_svd_f32(buf, rows, cols);
      const int64_t rr = static_cast<int64_t>(rows), cc = static_cast<int64_t>(cols);
      return std::make_tuple(owned(r.u, rr, cc), OwnedArray<float>::from_vector(r.s), owned(r.v, cc, cc));
    });
KP_EXPORT_FUNCTION(rsvd_fx_thin_svd, kThinSvd);

// The order the thin SVD puts eigenvalues in: positions, descending under
// the IEEE total order, ties in input order.
const auto kOrder = function(sig("rsvd_fx_descending_order", arg<ArrayRef<double, 1>>("values")),
                             [](ArrayRef<double, 1> values) {
                               const std::vector<double> v = values.to_vector();
                               const std::vector<uint64_t> o = rsvd::descending_total_order(v);
                               auto a = OwnedArray<int64_t>::uninit({static_cast<int64_t>(o.size())});
                               for (size_t i = 0; i < o.size(); ++i) a[i] = static_cast<int64_t>(o[i]);
                               return a;
                             });
KP_EXPORT_FUNCTION(rsvd_fx_descending_order, kOrder);

// (Q, norms) of modified Gram-Schmidt on a 2-D float32 matrix.
const auto kMgs = function(sig("rsvd_fx_qr_mgs", arg<ArrayRef<float, 2>>("x")), [](ArrayRef<float, 2> x) {
  const std::vector<float> buf = x.to_vector();
  auto [q, norms] = rsvd::qr_normalize_mgs(buf, x.shape[0], x.shape[1]);
  return std::make_tuple(owned(q, x.shape[0], x.shape[1]), OwnedArray<float>::from_vector(norms));
});
KP_EXPORT_FUNCTION(rsvd_fx_qr_mgs, kMgs);

// (basis, produced by the LU route) of the LU normalisation.
const auto kLu = function(sig("rsvd_fx_lu_normalize", arg<ArrayRef<float, 2>>("z")), [](ArrayRef<float, 2> z) {
  const std::vector<float> buf = z.to_vector();
  auto [basis, lu] = rsvd::lu_normalize_with_qr_fallback(buf, z.shape[0], z.shape[1]);
  return std::make_tuple(owned(basis, z.shape[0], z.shape[1]), lu);
});
KP_EXPORT_FUNCTION(rsvd_fx_lu_normalize, kLu);

// (A * M_n, A^T * M_m) of the packed products over a row list (physical
// rows of `packed`) and the identity sample list, or an explicit one.
const auto kPackedProducts = function(
    sig("rsvd_fx_packed_products", arg<ArrayRef<uint8_t, 2>>("packed"), arg<uint64_t>("n_samples"),
        arg<ArrayRef<int64_t, 1>>("rows"), arg<ArrayRef<float, 1>>("maf"), arg<ArrayRef<uint8_t, 1>>("flip"),
        arg<ArrayRef<float, 2>>("m_n"), arg<ArrayRef<float, 2>>("m_m"), arg<uint64_t>("tile"),
        opt<ArrayRef<int64_t, 1>>("samples")),
    [](ArrayRef<uint8_t, 2> packed, uint64_t n_samples, ArrayRef<int64_t, 1> rows, ArrayRef<float, 1> maf,
       ArrayRef<uint8_t, 1> flip, ArrayRef<float, 2> m_n, ArrayRef<float, 2> m_m, uint64_t tile,
       std::optional<ArrayRef<int64_t, 1>> samples) {
      const std::vector<uint8_t> bytes = packed.to_vector();
      std::vector<uint64_t> rl, sl;
      for (int64_t r : rows.to_vector()) rl.push_back(static_cast<uint64_t>(r));
      if (samples)
        for (int64_t t : samples->to_vector()) sl.push_back(static_cast<uint64_t>(t));
      const std::vector<float> mf = maf.to_vector(), mn = m_n.to_vector(), mm = m_m.to_vector();
      const std::vector<uint8_t> fl = flip.to_vector();
      const uint64_t n = samples ? sl.size() : n_samples, l = static_cast<uint64_t>(m_n.shape[1]);
      const rsvd::PackedCentred a{bytes.data(), static_cast<uint64_t>(packed.shape[1]), rl.data(), rl.size(),
                                  samples ? sl.data() : nullptr, n, mf.data(), fl.data()};
      std::vector<float> y = rsvd::packed_centred_a_m(a, mn.data(), l, false);
      std::vector<float> z = rsvd::packed_centred_at_m(a, mm.data(), l, tile, false);
      return std::make_tuple(owned(y, static_cast<int64_t>(rl.size()), static_cast<int64_t>(l)),
                             owned(z, static_cast<int64_t>(n), static_cast<int64_t>(l)));
    });
KP_EXPORT_FUNCTION(rsvd_fx_packed_products, kPackedProducts);

// The size text of `count` float32 values.
const auto kF32Size = function(sig("rsvd_fx_f32_size", arg<uint64_t>("count")),
                               [](uint64_t count) { return gf::format_f32_buffer_size(count); });
KP_EXPORT_FUNCTION(rsvd_fx_f32_size, kF32Size);

// The snps_only test of two allele texts.
const auto kSnpAlleles = function(sig("rsvd_fx_snp_alleles", arg<std::string>("a0"), arg<std::string>("a1")),
                                  [](std::string a0, std::string a1) { return rsvd::is_biallelic_snp_alleles(a0, a1); });
KP_EXPORT_FUNCTION(rsvd_fx_snp_alleles, kSnpAlleles);

}  // namespace
}  // namespace kp::py::rsvdfix
