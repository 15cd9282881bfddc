// SiteInfo: one genotype site as a read-only Python value.
#include "py/io/siteinfo_py.hpp"

namespace kp::py {

// Moves the record into a new SiteInfo instance, so the caller's record is left moved-from.
PyObject* site_to_py(SiteRecord&& s) { return wrap_instance(std::move(s)); }

// The vector is taken by value so that each element can be moved, not copied, into its SiteInfo.
PyObject* ToPy<std::vector<SiteRecord>>::convert(std::vector<SiteRecord> v) {
  // The list is created at its full length up front and then filled slot by slot by index.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < v.size(); ++i) {
    PyObject* item = site_to_py(std::move(v[i]));
    // Returning on the first failed item means release() is reached only when every slot was
    // filled, so a partly filled list is never handed to the caller.
    if (!item) return nullptr;
    // PyList_SET_ITEM takes over the reference to item and does no bounds check; i stays below
    // v.size(), which is the length the list was created with.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

namespace {

// All four fields are required and are taken in the order chrom, pos, ref_allele, alt_allele.
const auto kSiteInfoNew =
    ctor<SiteRecord>(sig<SiteRecord>("SiteInfo", KP_ARG(SiteRecord, chrom), KP_ARG(SiteRecord, pos),
                                     KP_ARG(SiteRecord, ref_allele), KP_ARG(SiteRecord, alt_allele)));

}  // namespace

// Only getters are registered, so a SiteInfo cannot be changed from Python after construction.
KP_EXPORT_CLASS(cls_site_info, class_def<SiteRecord>("SiteInfo")
                                   .init<kSiteInfoNew>()
                                   .get<&SiteRecord::chrom>("chrom")
                                   .get<&SiteRecord::pos>("pos")
                                   .get<&SiteRecord::ref_allele>("ref_allele")
                                   .get<&SiteRecord::alt_allele>("alt_allele"));

}  // namespace kp::py
