// load_gwas_triplet_fast (body in io/gwasio/triplet.hpp); holds the
// interpreter lock for the whole call.
#include "io/gwasio/triplet.hpp"
#include "py/bind.hpp"

namespace kp::py {

// A list of str sharing one object per distinct text.
template <>
struct ToPy<gwasio::TextColumn> {
  static PyObject* convert(const gwasio::TextColumn& c) {
    std::vector<Ref> texts;
    texts.reserve(c.texts.size());
    for (const std::string& t : c.texts) {
      texts.push_back(Ref::steal(to_py(t)));
      if (!texts.back()) return nullptr;
    }
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(c.index.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < c.index.size(); ++i) {
      PyObject* o = texts[c.index[i]].get();
      Py_INCREF(o);
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), o);
    }
    return list.release();
  }
};

namespace {

using gwasio::TripletArgs;

const auto kTriplet =
    sig<TripletArgs>("load_gwas_triplet_fast", KP_ARG(TripletArgs, path), KP_ARG(TripletArgs, chrom_candidates),
                     KP_ARG(TripletArgs, pos_candidates), KP_ARG(TripletArgs, p_candidates));

}  // namespace

KP_EXPORT(function(kTriplet, &gwasio::load_gwas_triplet).hold_gil());

}  // namespace kp::py
