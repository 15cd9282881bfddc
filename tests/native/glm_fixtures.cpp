// Test-only entries over the association-table writer: blocks of given
// bytes through the writer thread with a chosen buffer size and header,
// with an optional producer failure. Registered in the test module's table.
#include <optional>
#include <string>
#include <vector>

#include "py/bind.hpp"
#include "stats/assoc_tsv.hpp"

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

const auto kWrite = function(sig("glmfix_write_blocks", arg<std::string>("path"), arg<std::vector<Bytes>>("blocks"),
                                 arg<uint64_t>("buffer_bytes"), arg<bool>("plrt", true), opt<uint64_t>("fail_after")),
                             write_blocks);
const auto kRow = function(sig("glmfix_format_row", arg<std::string>("chrom"), arg<int64_t>("pos"),
                               arg<std::string>("allele0"), arg<std::string>("allele1"), arg<double>("maf"),
                               arg<double>("beta"), arg<double>("se"), arg<double>("pwald"), opt<double>("plrt")),
                           format_row)
                      .hold_gil();

}  // namespace

KP_EXPORT_FUNCTION(glmfix_write_blocks, kWrite);
KP_EXPORT_FUNCTION(glmfix_format_row, kRow);

}  // namespace kp::py::glmfix
