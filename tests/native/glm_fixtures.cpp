// Test-only entries over the association-table writer: blocks of given
// bytes through the writer thread with a chosen buffer size and header,
// with an optional producer failure; the table's number forms of many values
// at once. Registered in the test module's table.
#include <optional>
#include <string>
#include <vector>

#include "io/text/text.hpp"
#include "py/bind.hpp"
#include "py/stats/packed_py.hpp"
#include "stats/assoc_tsv.hpp"
#include "stats/glm_scan.hpp"

namespace kp::py::glmfix {
namespace {

// Sends `blocks` in order; with fail_after = k, the producer fails with
// "producer stopped" after sending k blocks. Returns the number of blocks sent.
uint64_t write_blocks(const std::string& path, const std::vector<Bytes>& blocks, uint64_t buffer_bytes, bool plrt,
                      std::optional<uint64_t> fail_after) {
  uint64_t sent = 0;
  assoc::run_assoc_tsv_producer(
      path, plrt ? assoc::AssocTsvHeader::WithPlrt : assoc::AssocTsvHeader::WithoutPlrt,
      static_cast<size_t>(buffer_bytes), [&](assoc::AssocTsvWriterHandle& h) {
        for (const Bytes& b : blocks) {
          if (fail_after && sent == *fail_after) fail("producer stopped");
          assoc::AssocTsvBlock block;
          block.text.assign(reinterpret_cast<const char*>(b.data.data()), b.data.size());
          h.send_block(std::move(block));
          ++sent;
        }
        if (fail_after && sent == *fail_after) fail("producer stopped");
      });
  return sent;
}

// One formatted row (9 columns when plrt is given).
std::string format_row(const std::string& chrom, int64_t pos, const std::string& a0, const std::string& a1,
                       double maf, double beta, double se, double pwald, std::optional<double> plrt) {
  std::string out;
  assoc::append_assoc_row(out, chrom, pos, a0, a1, static_cast<float>(maf), beta, se, pwald,
                          plrt ? &*plrt : nullptr);
  return out;
}

// The table text of every value ("fixed4" or "exp4"), one per line.
std::string format_numbers(const std::string& form, ArrayRef<double, 1> values) {
  const bool fixed = form == "fixed4";
  if (!fixed && form != "exp4") fail("unknown form");
  std::string out;
  for (const double v : values.to_vector()) {
    if (fixed)
      text::append_fixed4(out, v);
    else
      text::append_exp4(out, v);
    out.push_back('\n');
  }
  return out;
}

const auto kNumbers = function(sig("glmfix_format_numbers", arg<std::string>("form"),
                                   arg<ArrayRef<double, 1>>("values")),
                               format_numbers);

const auto kWrite = function(sig("glmfix_write_blocks", arg<std::string>("path"), arg<std::vector<Bytes>>("blocks"),
                                 arg<uint64_t>("buffer_bytes"), arg<bool>("plrt", true), opt<uint64_t>("fail_after")),
                             write_blocks);
const auto kRow = function(sig("glmfix_format_row", arg<std::string>("chrom"), arg<int64_t>("pos"),
                               arg<std::string>("allele0"), arg<std::string>("allele1"), arg<double>("maf"),
                               arg<double>("beta"), arg<double>("se"), arg<double>("pwald"), opt<double>("plrt")),
                           format_row)
                      .hold_gil();

// The dense and packed scans with the grouped sample pass held at most at
// vector level `level` (0 portable, 1 AVX2, 2 AVX-512F).
struct LevelCap {
  int old;
  explicit LevelCap(int level) : old(glm::glm_vector_level_cap(level)) {}
  ~LevelCap() { glm::glm_vector_level_cap(old); }
};

template <class S>
auto model_args() {
  return group(arg<&S::y>("y"), arg<&S::x>("x"), arg<&S::ixx>("ixx"));
}

struct DenseIn : glm::DenseScanIn {
  bool full;
  int64_t level;
};
const auto kPortableDense = function(
    sig<DenseIn>("glmfix_glmf32_portable", model_args<DenseIn>(), arg<&DenseIn::g>("g"),
                 arg<&DenseIn::full>("full", false), arg<&DenseIn::level>("level", 0)),
    [](const DenseIn& in) {
      LevelCap guard(static_cast<int>(in.level));
      return glm::glmf32_run(in, in.full ? glm::GlmRowLayout::AllCoefficients : glm::GlmRowLayout::SnpAndPvalues);
    });

struct PackedIn : glm::PackedScanIn {
  bool assoc;
  int64_t level;
};
const auto kPortablePacked = function(
    sig<PackedIn>("glmfix_glmf32_packed_portable", model_args<PackedIn>(), packed_group<PackedIn>(),
                  opt<&PackedIn::sample_indices>("sample_indices"), arg<&PackedIn::assoc>("assoc", false),
                  arg<&PackedIn::level>("level", 0)),
    [](const PackedIn& in) {
      LevelCap guard(static_cast<int>(in.level));
      return glm::glmf32_packed_run(in, in.assoc ? glm::GlmRowLayout::SnpWithLrt : glm::GlmRowLayout::SnpAndPvalues);
    });

// The streamed fileset scan with the grouped sample pass held at most at
// vector level `level`; returns (rows written, markers).
struct StreamIn : glm::StreamBedIn {
  int64_t level;
};
using S = StreamIn;
const auto kPortableStream = function(
    sig<S>("glmfix_lm_stream_portable", arg<&S::prefix>("prefix"), arg<&S::y>("y"), arg<&S::x>("x"),
           arg<&S::out_tsv>("out_tsv"), arg<&S::genetic_model>("genetic_model", "add"),
           opt<&S::sample_ids>("sample_ids"), arg<&S::chunk_size>("chunk_size", 10000), arg<&S::level>("level", 0)),
    [](const S& in) {
      LevelCap guard(static_cast<int>(in.level));
      return glm::lm_stream_bed_to_tsv_run(in);
    });

}  // namespace

KP_EXPORT_FUNCTION(glmfix_lm_stream_portable, kPortableStream);
KP_EXPORT_FUNCTION(glmfix_glmf32_portable, kPortableDense);
KP_EXPORT_FUNCTION(glmfix_glmf32_packed_portable, kPortablePacked);
KP_EXPORT_FUNCTION(glmfix_write_blocks, kWrite);
KP_EXPORT_FUNCTION(glmfix_format_row, kRow);
KP_EXPORT_FUNCTION(glmfix_format_numbers, kNumbers);

}  // namespace kp::py::glmfix
