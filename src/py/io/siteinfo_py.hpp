// SiteInfo: how a site record crosses the binding, as an instance of the
// SiteInfo class (copied in, moved out). Entries that take or return
// SiteRecord values include this header.
#pragma once

#include "io/site.hpp"
#include "py/bind.hpp"

namespace kp::py {

// A new SiteInfo holding the record.
PyObject* site_to_py(SiteRecord&& s);

template <>
struct FromPy<SiteRecord> : ClassValue<SiteRecord> {};
template <>
struct ToPy<SiteRecord> {
  static PyObject* convert(const SiteRecord& v) { return site_to_py(SiteRecord(v)); }
  static PyObject* convert(SiteRecord&& v) { return site_to_py(std::move(v)); }
};
// A list of SiteInfo.
template <>
struct ToPy<std::vector<SiteRecord>> {
  static PyObject* convert(std::vector<SiteRecord> v);
};

}  // namespace kp::py
