// The binding side of trait-model stacking: the model dictionary read into a
// top::TopModel (the `model` argument of the ranking functions) and the
// results written as plain dictionaries and lists. Lock held throughout.
#pragma once

#include "py/bind.hpp"
#include "stats/top/top.hpp"

namespace kp::py {

// Reads a model dictionary (a dict or dict subclass; other keys ignored):
// trait_names, weights, standardizer {mean, std} and calibrations required;
// mode, train_loss, n_train optional. ValueError for a missing or misshapen
// key, TypeError for a value that does not convert.
template <>
struct FromPy<top::TopModel> {
  static bool convert(PyObject* o, top::TopModel& out, const char* name, detail::BorrowScope& b);
};

// The model dictionary: trait_names, weights, selected_gs_model, train_loss,
// n_train, mode, standardizer, calibrations, report (in that order).
template <>
struct ToPy<top::TopFitResult> {
  static PyObject* convert(const top::TopFitResult& r);
};
// {target_sample_id, records} and {target_values, records}.
template <>
struct ToPy<top::TopRankSampleResult> {
  static PyObject* convert(const top::TopRankSampleResult& r);
};
template <>
struct ToPy<top::TopRankValuesResult> {
  static PyObject* convert(const top::TopRankValuesResult& r);
};

}  // namespace kp::py
