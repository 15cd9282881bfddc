// Python entry of the dosage bit-packing: gfd_packbits_from_dosage_block.
#include "io/gfreader/filter.hpp"
#include "py/bind.hpp"

namespace kp::py {
namespace {

OwnedArray<uint8_t> packbits(Contig<float, 2> block) {
  return gf::packbits_from_dosage_block(block.span(), static_cast<uint64_t>(block.dim(0)),
                                        static_cast<uint64_t>(block.dim(1)));
}

}  // namespace

KP_EXPORT(function(sig("gfd_packbits_from_dosage_block", arg<Contig<float, 2>>("block")), packbits));

}  // namespace kp::py
