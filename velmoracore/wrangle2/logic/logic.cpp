// LOGIC formulas on cell values, and the table of all LOGIC bodies.
#include <cmath>

#include "formulas.hpp"
#include "logic.hpp"
#include "velmoracore/support/interop/cpython.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"

namespace wrangle2 {
namespace logic {

constinit vmr::Import pandas_isna{"pandas", "isna"};

bool is_missing_cell(PyObject* v) {
  if (v == Py_None) return true;
  // A text, the empty one included, is a value: IFNA fills what is missing, as its entry says.
  if (PyUnicode_Check(v)) return false;
  if (PyFloat_Check(v)) return std::isnan(PyFloat_AS_DOUBLE(v));
  if (PyLong_Check(v)) return false;
  // NaT, pd.NA, numpy floating NaN and the like: pandas decides; a container is never a cell.
  PyObject* r = PyObject_CallOneArg(pandas_isna.ptr(), v);
  if (!r) {
    vmr::discard_ordinary_error();
    return false;
  }
  const bool missing = r == Py_True;
  Py_DECREF(r);
  return missing;
}

}  // namespace logic

namespace {

using vmr::Args;

py::object borrow(py::handle v) { return py::reinterpret_borrow<py::object>(v); }
py::object boolean(bool b) { return borrow(b ? Py_True : Py_False); }

bool truth(PyObject* v) {
  const int t = PyObject_IsTrue(v);
  if (t < 0) vmr::rethrow();
  return t != 0;
}

py::object vmr_if(const Args& a) { return borrow(truth(a[0].ptr()) ? a[1] : a[2]); }

py::object vmr_and(const Args& a) {
  const Py_ssize_t n = PyTuple_GET_SIZE(a.varargs);
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!truth(PyTuple_GET_ITEM(a.varargs, i))) return boolean(false);
  return boolean(true);
}

py::object vmr_or(const Args& a) {
  const Py_ssize_t n = PyTuple_GET_SIZE(a.varargs);
  for (Py_ssize_t i = 0; i < n; ++i)
    if (truth(PyTuple_GET_ITEM(a.varargs, i))) return boolean(true);
  return boolean(false);
}

// True when an odd number of the values are true, as the column form counts.
py::object vmr_xor(const Args& a) {
  const Py_ssize_t n = PyTuple_GET_SIZE(a.varargs);
  if (n < 2) vmr::raise(PyExc_NotImplementedError, "XOR needs at least 2 arguments");
  bool odd = false;
  for (Py_ssize_t i = 0; i < n; ++i) odd ^= truth(PyTuple_GET_ITEM(a.varargs, i));
  return boolean(odd);
}

py::object vmr_not(const Args& a) { return boolean(!truth(a[0].ptr())); }

py::object always_false(const Args&) { return boolean(false); }

py::object vmr_islogical(const Args& a) { return boolean(PyBool_Check(a[0].ptr())); }

py::object vmr_is_nth_element(const Args& a) {
  PyObject* rem = PyNumber_Remainder(a[0].ptr(), a[1].ptr());
  if (!rem) vmr::rethrow();
  py::object r = py::reinterpret_steal<py::object>(rem);
  if (PyLong_CheckExact(rem)) return boolean(vmr::cpython::long_sign(rem) == 0);
  if (PyFloat_CheckExact(rem)) return boolean(PyFloat_AS_DOUBLE(rem) == 0.0);
  static PyObject* zero = PyLong_FromLong(0);
  PyObject* eq = PyObject_RichCompare(rem, zero, Py_EQ);
  if (!eq) vmr::rethrow();
  return py::reinterpret_steal<py::object>(eq);
}

py::object vmr_na(const Args&) { return py::none(); }

py::object vmr_ifna(const Args& a) { return borrow(logic::is_missing_cell(a[0].ptr()) ? a[1] : a[0]); }

py::object vmr_true(const Args&) { return boolean(true); }

template <int Op>
py::object compare(const Args& a) {
  PyObject* r = PyObject_RichCompare(a[0].ptr(), a[1].ptr(), Op);
  if (!r) vmr::rethrow();
  return py::reinterpret_steal<py::object>(r);
}

const BodyDef kBodies[] = {
    {"vmr_if", vmr_if},
    {"vmr_if_fast", logic::if_fast},
    {"vmr_and", vmr_and},
    {"vmr_and_fast", logic::and_fast},
    {"vmr_or", vmr_or},
    {"vmr_or_fast", logic::or_fast},
    {"vmr_iserr", always_false},
    {"vmr_iserror", always_false},
    {"vmr_islogical", vmr_islogical},
    {"vmr_islogical_fast", logic::islogical_fast},
    {"vmr_is_nth_element", vmr_is_nth_element},
    {"vmr_is_nth_element_fast", logic::is_nth_element_fast},
    {"vmr_na", vmr_na},
    {"vmr_na_fast", logic::na_fast},
    {"vmr_ifna", vmr_ifna},
    {"vmr_ifna_fast", logic::ifna_fast},
    {"vmr_not", vmr_not},
    {"vmr_not_fast", logic::not_fast},
    {"vmr_true", vmr_true},
    {"vmr_true_fast", logic::true_fast},
    {"vmr_false", always_false},
    {"vmr_false_fast", logic::false_fast},
    {"vmr_is_equal", compare<Py_EQ>},
    {"vmr_is_equal_fast", logic::is_equal_fast},
    {"vmr_is_unequal", compare<Py_NE>},
    {"vmr_is_unequal_fast", logic::is_unequal_fast},
    {"vmr_is_lt_or_eq", compare<Py_LE>},
    {"vmr_is_lt_or_eq_fast", logic::is_lt_or_eq_fast},
    {"vmr_is_gt_or_eq", compare<Py_GE>},
    {"vmr_is_gt_or_eq_fast", logic::is_gt_or_eq_fast},
    {"vmr_is_greater_than", compare<Py_GT>},
    {"vmr_is_greater_than_fast", logic::is_greater_than_fast},
    {"vmr_is_less_than", compare<Py_LT>},
    {"vmr_is_less_than_fast", logic::is_less_than_fast},
    {"vmr_xor", vmr_xor},
    {"vmr_xor_fast", logic::xor_fast},
};

}  // namespace

std::span<const BodyDef> logic_bodies() { return kBodies; }

}  // namespace wrangle2
