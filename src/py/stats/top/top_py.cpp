// Python entries of trait-model stacking: top_fit_model,
// top_rank_to_target_sample, top_rank_to_target_values.
#include "py/stats/top/top_py.hpp"

#include <string>

namespace kp::py {

namespace {

// Sets a ValueError and returns false, so a converter can end with return value_error(...) inside
// its chain of bool checks.
bool value_error(const std::string& msg) {
  PyErr_SetString(PyExc_ValueError, msg.c_str());
  return false;
}

// Borrowed item of `d` under `key`, null when absent (error set when the
// lookup itself failed).
PyObject* lookup(PyObject* d, const char* key, bool& failed) {
  // A failed key allocation leaves its exception set. failed then tells the caller to stop without
  // raising another.
  Ref k = Ref::steal(PyUnicode_FromString(key));
  if (!k) {
    failed = true;
    return nullptr;
  }
  // The item comes back borrowed. The result is null both for an absent key and for a lookup
  // error, and only PyErr_Occurred tells them apart, which is why failed is computed this way.
  PyObject* v = PyDict_GetItemWithError(d, k.get());
  failed = v == nullptr && PyErr_Occurred() != nullptr;
  return v;
}

// Puts `where` before the message of the exception just raised, keeping its
// type and chaining the original as its cause: "top model field 'weights':
// must be real number, not str". An exception that cannot be rebuilt from one
// message stays as it was.
void name_the_key(const std::string& where) {
  PyObject *t, *v, *tb;
  // Fetch hands this function the three references and clears the error indicator. Normalizing
  // makes v an instance of t when one can be built.
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  // This is the old message, or empty text when there is no value. A failure here leaves text
  // null, and the code falls through to the restore below.
  Ref text = Ref::steal(v ? PyObject_Str(v) : PyUnicode_FromString(""));
  Ref msg = text ? Ref::steal(PyUnicode_FromFormat("%s: %U", where.c_str(), text.get())) : Ref();
  // Calling the type with one message rebuilds an exception of the same type. A type whose
  // constructor needs other arguments fails here and is left as it was.
  Ref exc = msg ? Ref::steal(PyObject_CallOneArg(t, msg.get())) : Ref();
  if (!exc || !PyExceptionInstance_Check(exc.get())) {
    // Drops any error raised by the rebuild attempt and hands the three original references back,
    // so the first exception is raised unchanged.
    PyErr_Clear();
    PyErr_Restore(t, v, tb);
    return;
  }
  if (v) {
    // The original becomes the new exception's cause. v is set to null because exc now owns that
    // reference, so it is not released a second time.
    PyException_SetCause(exc.get(), v);  // steals
    v = nullptr;
  }
  // PyErr_SetObject takes its own references, so t and tb are released here. exc is released by
  // its Ref.
  PyErr_SetObject(t, exc.get());
  Py_XDECREF(t);
  Py_XDECREF(tb);
}

// Converts the value of a key; a failure names the key (`where`).
template <class T>
bool convert_value(PyObject* o, T& out, const char* name, detail::BorrowScope& b, const std::string& where) {
  // Only a pending exception gets the key prefix. A false return with nothing set is passed on as
  // it is.
  if (FromPy<T>::convert(o, out, name, b)) return true;
  if (PyErr_Occurred()) name_the_key(where);
  return false;
}

bool read_calibration(PyObject* item, size_t i, top::LinearCalibration& c, const char* name,
                      detail::BorrowScope& b) {
  // This is the prefix of every message about this item, such as "calibrations[2]".
  const std::string at = "calibrations[" + std::to_string(i) + "]";
  if (!PyDict_Check(item)) return value_error(at + " must be dict");
  bool failed = false;
  // trait_name is looked up first, and trait only when it is absent. key keeps the name that was
  // found, so a bad {"trait": 5} is reported as field 'trait'.
  const char* key = "trait_name";
  PyObject* v = lookup(item, key, failed);
  if (failed) return false;
  if (!v) {
    v = lookup(item, key = "trait", failed);
    if (failed) return false;
  }
  if (!v) return value_error(at + " missing trait_name");
  if (!convert_value(v, c.trait_name, name, b, at + " field '" + key + "'"))
    return false;
  // The same alias pattern applies here: selected_gs_model, else model.
  v = lookup(item, key = "selected_gs_model", failed);
  if (failed) return false;
  if (!v) {
    v = lookup(item, key = "model", failed);
    if (failed) return false;
  }
  // The field stays empty when neither key is present or the value is not a str. A non-str value
  // is ignored, not rejected.
  c.selected_gs_model.clear();
  if (v && PyUnicode_Check(v) && !convert_value(v, c.selected_gs_model, name, b, at + " field '" + key + "'"))
    return false;
  v = lookup(item, "prediction_type", failed);
  if (failed) return false;
  // prediction_type defaults to "raw_oof" unless the key holds a str.
  c.prediction_type = "raw_oof";
  if (v && PyUnicode_Check(v) && !convert_value(v, c.prediction_type, name, b, at + " field 'prediction_type'"))
    return false;
  v = lookup(item, "intercept", failed);
  if (failed) return false;
  // intercept and slope are both required, and their conversion errors carry the field name.
  if (!v) return value_error(at + " missing intercept");
  if (!convert_value(v, c.intercept, name, b, at + " field 'intercept'")) return false;
  v = lookup(item, "slope", failed);
  if (failed) return false;
  if (!v) return value_error(at + " missing slope");
  return convert_value(v, c.slope, name, b, at + " field 'slope'");
}

// to_py returns a new reference, which the Ref takes over.
Ref float_list(const std::vector<double>& v) { return Ref::steal(to_py(v)); }

Ref record_list(const std::vector<top::TopRankRecord>& recs) {
  // The list is sized up front, and each slot is filled exactly once below. On a failed
  // allocation, PythonErrorPending is thrown with the Python error already set.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(recs.size())));
  if (!list) throw PythonErrorPending{};
  for (size_t i = 0; i < recs.size(); ++i) {
    const top::TopRankRecord& r = recs[i];
    Dict d;
    d.set("sample_id", r.sample_id)
        .set("distance", r.distance)
        .set("similarity", r.similarity)
        .set("rank", r.rank)
        .set_ref("pred_traits_raw", float_list(r.pred_traits_raw))
        .set_ref("pred_traits_calibrated", float_list(r.pred_traits_calibrated));
    // PyList_SET_ITEM steals the reference, so release() hands the dict over to the list without
    // an extra count.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), d.take().release());
  }
  return list;
}

}  // namespace

bool FromPy<top::TopModel>::convert(PyObject* o, top::TopModel& out, const char* name, detail::BorrowScope& b) {
  // PyDict_Check also accepts dict subclasses. Anything else is a TypeError that names its type.
  if (!PyDict_Check(o)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'dict'", Py_TYPE(o)->tp_name);
    return false;
  }
  // The parts are gathered into locals first. out is assigned only after make_top_model succeeds,
  // so any failure leaves it untouched.
  bool failed = false;
  std::vector<std::string> trait_names;
  std::vector<double> weights, mean, sd;
  PyObject* v = lookup(o, "trait_names", failed);
  if (failed) return false;
  if (!v) return value_error("top model missing 'trait_names'");
  if (!convert_value(v, trait_names, name, b, "top model field 'trait_names'")) return false;
  v = lookup(o, "weights", failed);
  if (failed) return false;
  if (!v) return value_error("top model missing 'weights'");
  if (!convert_value(v, weights, name, b, "top model field 'weights'")) return false;
  v = lookup(o, "mode", failed);
  if (failed) return false;
  // mode is Auto when absent or not a str. A str that parse_top_mode rejects becomes a ValueError
  // reading "invalid mode: " followed by its message.
  top::TopMode mode = top::TopMode::Auto;
  if (v && PyUnicode_Check(v)) {
    std::string text;
    if (!convert_value(v, text, name, b, "top model field 'mode'")) return false;
    try {
      mode = top::parse_top_mode(text);
    } catch (const Error& e) {
      return value_error(std::string("invalid mode: ") + e.what());
    }
  }
  v = lookup(o, "train_loss", failed);
  if (failed) return false;
  double train_loss = 0.0;
  // A train_loss that does not convert is dropped: its error is cleared and 0.0 is used, so this
  // field never fails the call.
  if (v && !convert_value(v, train_loss, name, b, "top model field 'train_loss'")) {
    PyErr_Clear();
    train_loss = 0.0;
  }
  v = lookup(o, "n_train", failed);
  if (failed) return false;
  uint64_t n_train = 0;
  // n_train works the same way. For example, n_train "abc" gives 0 with no error raised.
  if (v && !convert_value(v, n_train, name, b, "top model field 'n_train'")) {
    PyErr_Clear();
    n_train = 0;
  }
  v = lookup(o, "standardizer", failed);
  if (failed) return false;
  if (!v) return value_error("top model missing 'standardizer'");
  // The standardizer must be a dict that holds both mean and std.
  if (!PyDict_Check(v)) return value_error("top model field 'standardizer' must be dict");
  PyObject* sv = lookup(v, "mean", failed);
  if (failed) return false;
  if (!sv) return value_error("top model standardizer missing 'mean'");
  if (!convert_value(sv, mean, name, b, "top model standardizer field 'mean'")) return false;
  sv = lookup(v, "std", failed);
  if (failed) return false;
  if (!sv) return value_error("top model standardizer missing 'std'");
  if (!convert_value(sv, sd, name, b, "top model standardizer field 'std'")) return false;
  v = lookup(o, "calibrations", failed);
  if (failed) return false;
  if (!v) return value_error("top model missing 'calibrations'");
  if (!PyList_Check(v)) return value_error("top model field 'calibrations' must be list");
  // This strong reference keeps the list alive even if converting an item runs Python code that
  // drops the dict's own reference to it.
  Ref cal_list = Ref::borrow(v);  // held while its items are read
  std::vector<top::LinearCalibration> cals;
  // The size is read again on each pass. The first calibration that fails ends the read, and its
  // index appears in the message.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i) {
    Ref item = Ref::borrow(PyList_GET_ITEM(v, i));
    top::LinearCalibration c;
    if (!read_calibration(item.get(), static_cast<size_t>(i), c, name, b)) return false;
    cals.push_back(std::move(c));
  }
  try {
    // The gathered parts are moved into make_top_model. An Error it throws becomes a ValueError
    // carrying its message.
    out = top::make_top_model(std::move(trait_names), std::move(weights), top::Standardizer{std::move(mean), std::move(sd)},
                              std::move(cals), n_train, train_loss, mode);
  } catch (const Error& e) {
    return value_error(e.what());
  }
  return true;
}

// The nested standardizer, calibrations and report dicts are built first, then the outer dict in
// the order its keys are set.
PyObject* ToPy<top::TopFitResult>::convert(const top::TopFitResult& r) {
  const top::TopModel& m = r.model;
  Dict stdz;
  stdz.set_ref("mean", float_list(m.standardizer.mean)).set_ref("std", float_list(m.standardizer.std));
  // The list is sized to the calibration count and the loop fills every slot. A failed allocation
  // throws PythonErrorPending.
  Ref cals = Ref::steal(PyList_New(static_cast<Py_ssize_t>(m.calibrations.size())));
  if (!cals) throw PythonErrorPending{};
  for (size_t i = 0; i < m.calibrations.size(); ++i) {
    const top::LinearCalibration& c = m.calibrations[i];
    Dict d;
    d.set("trait_name", c.trait_name)
        .set("selected_gs_model", c.selected_gs_model)
        .set("prediction_type", c.prediction_type)
        .set("intercept", c.intercept)
        .set("slope", c.slope);
    PyList_SET_ITEM(cals.get(), static_cast<Py_ssize_t>(i), d.take().release());
  }
  Dict report;
  // Modes go out as the text from top_mode_name.
  report.set("mode", std::string(top::top_mode_name(r.report.mode)))
      .set("optimizer", r.report.optimizer)
      .set("loss", r.report.loss)
      .set("grad_norm", r.report.grad_norm)
      .set("iterations", r.report.iterations)
      .set("converged", r.report.converged);
  Dict out;
  // The outer dict also carries the model's own selected_gs_model next to the per-calibration
  // ones.
  out.set("trait_names", m.trait_names)
      .set_ref("weights", float_list(m.weights))
      .set("selected_gs_model", m.selected_gs_model)
      .set("train_loss", m.train_loss)
      .set("n_train", m.n_train)
      .set("mode", std::string(top::top_mode_name(m.mode)))
      .set_ref("standardizer", stdz.take())
      .set_ref("calibrations", std::move(cals))
      .set_ref("report", report.take());
  // The caller receives the new reference released from the Dict.
  return out.take().release();
}

PyObject* ToPy<top::TopRankSampleResult>::convert(const top::TopRankSampleResult& r) {
  Dict out;
  // Both rank results use record_list, so their records share the same six keys.
  out.set("target_sample_id", r.target_sample_id).set_ref("records", record_list(r.records));
  return out.take().release();
}

PyObject* ToPy<top::TopRankValuesResult>::convert(const top::TopRankValuesResult& r) {
  Dict out;
  out.set_ref("target_values", float_list(r.target_values)).set_ref("records", record_list(r.records));
  return out.take().release();
}

namespace {

using F = top::TopFitIn;
using RS = top::TopRankSampleIn;
using RV = top::TopRankValuesIn;

// Both prose texts become the functions' descriptions through with_prose in top_function.
constexpr const char* kFitProse =
    "Fits trait weights, a standardizer and per-trait calibrations from out-of-fold predictions and returns the "
    "model as a plain dictionary. Traits are matched by position only. mode 'auto' runs the exact O(n^2 k^2) "
    "objective (damped Newton) up to exact_threshold rows and minibatch Adam above; any missing true value selects "
    "missing-aware minibatch Adam.";
constexpr const char* kRankProse =
    "Ranks candidates by the weighted distance of their calibrated, standardized predictions to the target on its "
    "observed traits. The model is the dictionary top_fit_model returns; traits are matched by position only.";

// One wrapper gives all three entries the held lock, the map_value error mapping and their
// description.
template <class S, class B>
auto top_function(Sig<S> s, B body, const char* prose) {
  return function(std::move(s), body).hold_gil().errors(&map_value).with_prose(prose);
}

}  // namespace

// Only selected_models is optional. Every argument after it has a declared default.
KP_EXPORT(top_function(
    sig<F>("top_fit_model", KP_ARG(F, sample_ids), KP_ARG(F, trait_names), KP_ARG(F, y_true_raw),
           KP_ARG(F, y_pred_oof_raw), KP_OPT(F, selected_models), KP_DEF(F, mode),
           KP_DEF(F, exact_threshold), KP_DEF(F, max_iter), KP_DEF(F, tol), KP_DEF(F, l2),
           KP_DEF(F, damping), KP_DEF(F, max_backtracking), KP_DEF(F, line_search_shrink),
           KP_DEF(F, line_search_c1), KP_DEF(F, batch_size), KP_DEF(F, epochs),
           KP_DEF(F, learning_rate), KP_DEF(F, beta1), KP_DEF(F, beta2), KP_DEF(F, eps),
           KP_DEF(F, normalize_weights), KP_DEF(F, seed), KP_DEF(F, calibration_mode)),
    [](const F& in) { return top::top_fit_model_impl(in); }, kFitProse));

// model is read by FromPy<top::TopModel> above, so its dictionary follows that converter's rules
// on required and optional keys.
KP_EXPORT(top_function(sig<RS>("top_rank_to_target_sample", KP_ARG(RS, model), KP_ARG(RS, train_sample_ids),
                               KP_ARG(RS, trait_names), KP_ARG(RS, y_true_raw), KP_ARG(RS, y_pred_oof_raw),
                               KP_ARG(RS, candidate_ids), KP_ARG(RS, y_candidate_pred_raw),
                               KP_ARG(RS, target_sample_id)),
                       [](const RS& in) { return top::rank_to_target_sample_impl(in); }, kRankProse));

// No training samples are needed here: candidates are ranked against the given target_values.
KP_EXPORT(top_function(sig<RV>("top_rank_to_target_values", KP_ARG(RV, model), KP_ARG(RV, trait_names),
                               KP_ARG(RV, candidate_ids), KP_ARG(RV, y_candidate_pred_raw),
                               KP_ARG(RV, target_values)),
                       [](const RV& in) { return top::rank_to_target_values_impl(in); }, kRankProse));

}  // namespace kp::py
