// Python entry of the dosage bit-packing: gfd_packbits_from_dosage_block.
#include "io/gfreader/filter.hpp"
#include "py/bind.hpp"

namespace kp::py {
namespace {

// Takes a two-dimensional float32 array whose rows are sites and whose columns are samples.
const auto kPackbits = function(sig("gfd_packbits_from_dosage_block", arg<ArrayRef<float, 2>>("block")),
                                [](ArrayRef<float, 2> block) {
                                  const uint64_t n_sites = static_cast<uint64_t>(block.dim(0));
                                  const uint64_t n_samples = static_cast<uint64_t>(block.dim(1));
                                  // A C-contiguous array is packed directly from its buffer. Any
                                  // other layout is first gathered with to_vector and that copy is
                                  // packed, because the packer reads site i at offset i *
                                  // n_samples.
                                  if (block.is_c_contiguous())
                                    return gf::packbits_from_dosage_block({block.data, block.size()}, n_sites,
                                                                          n_samples);
                                  const std::vector<float> copy = block.to_vector();
                                  return gf::packbits_from_dosage_block(copy, n_sites, n_samples);
                                });

}  // namespace

KP_EXPORT_FUNCTION(fn_gfd_packbits_from_dosage_block, kPackbits);

}  // namespace kp::py
