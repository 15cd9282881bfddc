// Test-only entries of the rule-search input: a resolved input asked for a
// row its data does not hold.
#include <string>

#include "io/gfcore/resolver.hpp"
#include "py/bind.hpp"
#include "stats/bramblet/bramblet.hpp"

namespace kp::py::brambletfix {
namespace {

// Resolves `path`, claims one row more than it holds and reads that row as
// the conversion reads every row below the count.
const auto kReadPastEnd = function(sig("bramblet_read_row_past_end", arg<std::string>("path")), [](std::string path) {
  gf::GenotypeInput in = gf::resolve_genotype_input(path, std::nullopt);
  in.sites.push_back(in.sites.empty() ? SiteRecord{} : in.sites.back());
  ++in.n_rows;
  gf::RowRecord r;
  bramblet::read_resolved_row(in, in.n_rows - 1, r);
  return r.values.size();
});

}  // namespace

KP_EXPORT_FUNCTION(bramblet_read_row_past_end, kReadPastEnd);

}  // namespace kp::py::brambletfix
