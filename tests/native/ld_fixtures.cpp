// Test-only entries over the LD counting kernels: row statistics, the two
// plane decoders, the dosage product on arbitrary words (the form follows the
// "ld_popcount" family's cap) and the r² rules of one pair of packed rows.
#include <algorithm>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "core/common.hpp"
#include "math/ld/ld.hpp"
#include "py/bind.hpp"
#include "stats/ld/ld.hpp"

namespace kp::py::ldfix {
namespace {

using Words = std::vector<uint64_t>;

std::span<const uint8_t> bytes_of(const Bytes& b) { return {b.data.data(), b.data.size()}; }

auto stats_tuple(const ld::LdRowStats& s) { return std::make_tuple(s.mean, s.sd, s.maf, s.n_called, s.has_missing); }

// (mean, sd, maf, n_called, has_missing) of one row, by both entry forms and
// from the row's planes.
const auto kRowStats = function(sig("ld_fx_row_stats", arg<Bytes>("row"), arg<uint64_t>("n")), [](Bytes row, uint64_t n) {
  const ld::LdRowStats a = ld::ld_row_stats(bytes_of(row), n);
  const ld::LdRowStats b =
      ld::ld_row_stats_prepared(bytes_of(row), n / 4, static_cast<unsigned>(n % 4), n > 1 ? double(n - 1) : 1.0, n);
  const size_t w = ld::ld_plane_words(n);
  Words planes(3 * w);
  ld::ld_decode_row_planes(row.data.data(), n, planes.data(), planes.data() + w, planes.data() + 2 * w);
  const ld::LdRowStats c = ld::ld_row_stats_planes(planes.data(), planes.data() + w, planes.data() + 2 * w, w, n);
  return std::make_tuple(stats_tuple(a), stats_tuple(b), stats_tuple(c));
});

// The planes of a block of rows (rows * ceil(n/4) bytes): (hi, lo, miss, both,
// called, tail mask) from the block decoder, and the five planes of each row
// from the single-row decoder, concatenated.
const auto kPlanes = function(
    sig("ld_fx_planes", arg<Bytes>("block"), arg<uint64_t>("rows"), arg<uint64_t>("n"), arg<uint64_t>("threads", 0)),
    [](Bytes block, uint64_t rows, uint64_t n, uint64_t threads) {
      const size_t bpr = static_cast<size_t>((n + 3) / 4);
      if (block.data.size() != rows * bpr) fail("block length does not match rows and n");
      const Parallel par(threads);
      ld::LdPlaneSet set = ld::ld_decode_row_bitplanes(bytes_of(block), rows, bpr, n, par);
      const size_t w = set.words;
      Words hi(set.hi.data(), set.hi.data() + rows * w), lo(set.lo.data(), set.lo.data() + rows * w),
          miss(set.miss.data(), set.miss.data() + rows * w), both(rows * w), called(rows * w);
      for (size_t r = 0; r < rows && w; ++r) ld::ld_derive_both_called(set, r, both.data(), called.data());
      Words single[5];
      for (size_t r = 0; r < rows; ++r) {
        ld::LdRowPlanes p = ld::ld_lut_decode(bytes_of(block).subspan(r * bpr, bpr), n);
        const Words* parts[5] = {&p.hi, &p.lo, &p.miss, &p.both, &p.called};
        for (int k = 0; k < 5; ++k) single[k].insert(single[k].end(), parts[k]->begin(), parts[k]->end());
        // The three-plane decoder gives the same hi, lo and miss words.
        Words three(3 * w);
        ld::ld_decode_row_planes(block.data.data() + r * bpr, n, three.data(), three.data() + w, three.data() + 2 * w);
        if (!std::equal(three.begin(), three.begin() + w, p.hi.begin()) ||
            !std::equal(three.begin() + w, three.begin() + 2 * w, p.lo.begin()) ||
            !std::equal(three.begin() + 2 * w, three.end(), p.miss.begin()))
          fail("three-plane decoder differs from the five-plane one");
      }
      return std::make_tuple(std::make_tuple(hi, lo, miss, both, called, set.tail_mask),
                             std::make_tuple(single[0], single[1], single[2], single[3], single[4]));
    });

// The dosage product of arbitrary words through the dispatched kernel:
// (sum, avx2 form used), and the AVX2 block routine's (sum, words) when the
// processor has AVX2 (else (0, 0)).
const auto kProduct = function(sig("ld_fx_product", arg<Words>("hi_a"), arg<Words>("lo_a"), arg<Words>("hi_b"),
                                   arg<Words>("lo_b"), arg<uint64_t>("last_mask")),
                               [](Words ha, Words la, Words hb, Words lb, uint64_t last) {
                                 const size_t w = ha.size();
                                 if (la.size() != w || hb.size() != w || lb.size() != w) fail("unequal lengths");
                                 ld::ProductTally tally;
                                 const uint64_t sum =
                                     ld::ld_dosage_product(ha.data(), la.data(), hb.data(), lb.data(), w, last, tally);
                                 ld::NibbleSum block;
                                 if (ld::ld_popcount_level().supported() >= 2)
                                   block = ld::ld_nibble_popcount_avx2(ha.data(), la.data(), hb.data(), lb.data(), w);
                                 return std::make_tuple(sum, tally.avx2(), std::make_tuple(block.sum, uint64_t(block.words)));
                               });

// The gathered products of one held row with rows picked by `order` (any
// order, repeats allowed) out of the rows of W words stored back to back in
// hi_rows and lo_rows, each turned into dosage planes (one = hi OR lo, two =
// hi AND lo), at the "ld_popcount" family's level: (products, the pairwise
// kernel's products of the hi and lo planes).
const auto kGather = function(
    sig("ld_fx_gather", arg<Words>("hi_a"), arg<Words>("lo_a"), arg<Words>("hi_rows"), arg<Words>("lo_rows"),
        arg<std::vector<uint64_t>>("order"), arg<uint64_t>("last_mask")),
    [](Words ha, Words la, Words hr, Words lr, std::vector<uint64_t> order, uint64_t last) {
      const size_t w = ha.size();
      if (la.size() != w || hr.size() != lr.size() || (w ? hr.size() % w : hr.size()) != 0) fail("unequal lengths");
      const size_t rows = w ? hr.size() / w : 0;
      auto dosage = [&](const uint64_t* hi, const uint64_t* lo, Words& one, Words& two) {
        one.resize(w);
        two.resize(w);
        for (size_t k = 0; k < w; ++k) {
          one[k] = hi[k] | lo[k];
          two[k] = hi[k] & lo[k];
        }
        return ld::LdDosageRow{one.data(), two.data(), ld::ld_dosage_square_sum(one.data(), two.data(), w, last)};
      };
      Words one_a, two_a;
      const ld::LdDosageRow a = dosage(ha.data(), la.data(), one_a, two_a);
      std::vector<Words> ones(rows), twos(rows);
      std::vector<ld::LdDosageRow> all;
      for (size_t r = 0; r < rows; ++r) all.push_back(dosage(hr.data() + r * w, lr.data() + r * w, ones[r], twos[r]));
      std::vector<ld::LdDosageRow> picked;
      for (uint64_t r : order) {
        if (r >= rows) fail("row out of range");
        picked.push_back(all[r]);
      }
      std::vector<uint64_t> got(picked.size()), want(picked.size());
      ld::ld_dosage_products_gather(a, picked.data(), picked.size(), w, last, got.data(), ld::ld_popcount_level().get());
      ld::ProductTally tally;
      for (size_t i = 0; i < order.size(); ++i)
        want[i] = ld::ld_dosage_product(ha.data(), la.data(), hr.data() + order[i] * w, lr.data() + order[i] * w, w,
                                        last, tally);
      return std::make_tuple(got, want);
    });

// The r² rules of two packed rows of n samples: (dosage product over the
// plane set, the complete-row r² from it, pairwise-complete r² by the five-
// and by the three-plane layout, and by the stream kernel's product).
const auto kPair = function(
    sig("ld_fx_pair", arg<Bytes>("row_a"), arg<Bytes>("row_b"), arg<uint64_t>("n")), [](Bytes a, Bytes b, uint64_t n) {
      const size_t bpr = static_cast<size_t>((n + 3) / 4);
      if (a.data.size() != bpr || b.data.size() != bpr) fail("rows must hold ceil(n/4) bytes");
      std::vector<uint8_t> block(a.data);
      block.insert(block.end(), b.data.begin(), b.data.end());
      const Parallel par(0);
      ld::LdPlaneSet set = ld::ld_decode_row_bitplanes(block, 2, bpr, n, par);
      ld::ProductTally tally;
      const double p = ld::ld_r2_pair_kernel(0, 1, set, tally);
      const ld::LdRowStats sa = ld::ld_row_stats(bytes_of(a), n), sb = ld::ld_row_stats(bytes_of(b), n);
      const double complete = ld::ld_r2_complete(p, sa, sb, static_cast<double>(n));
      ld::LdRowPlanes pa = ld::ld_lut_decode(bytes_of(a), n), pb = ld::ld_lut_decode(bytes_of(b), n);
      const std::optional<double> five = ld::ld_r2_pairwise_complete(pa.hi.data(), pa.both.data(), pa.called.data(),
                                                                     pb.hi.data(), pb.both.data(), pb.called.data(),
                                                                     pa.hi.size());
      const std::optional<double> three = ld::ld_r2_pairwise_complete_3plane(
          set.hi_row(0), set.lo_row(0), set.miss_row(0), set.hi_row(1), set.lo_row(1), set.miss_row(1), set.words,
          set.last_mask());
      const std::vector<uint64_t> tail = ld::ld_tail_mask(n);
      const double stream = ld::ld_r2_avx2_stream_kernel(pa.hi, pa.lo, pb.hi, pb.lo, tail, tally);
      return std::make_tuple(p, complete, five, three, stream);
    });

// The picked rows of a .bed as read for an r² matrix.
const auto kReadRows = function(sig("ld_fx_read_rows", arg<std::string>("prefix"), arg<uint64_t>("n_samples"),
                                    arg<uint64_t>("n_bim_rows"), arg<std::vector<uint64_t>>("rows")),
                                [](std::string prefix, uint64_t n, uint64_t n_bim_rows, std::vector<uint64_t> rows) {
                                  Bytes out;
                                  out.data = ld::ld_read_selected_bed_rows(prefix, n, n_bim_rows, rows);
                                  return out;
                                });

}  // namespace

KP_EXPORT_FUNCTION(ld_fx_read_rows, kReadRows);
KP_EXPORT_FUNCTION(ld_fx_row_stats, kRowStats);
KP_EXPORT_FUNCTION(ld_fx_planes, kPlanes);
KP_EXPORT_FUNCTION(ld_fx_product, kProduct);
KP_EXPORT_FUNCTION(ld_fx_pair, kPair);
KP_EXPORT_FUNCTION(ld_fx_gather, kGather);

}  // namespace kp::py::ldfix
