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
using vmr::star_args;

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

// Each LOGIC formula, one declaration apiece: its name, its parameters and result, its rule and
// its column form.
const Form kForms[] = {
    {"IF", {{"logic", "bool"}, {"if_true", "Any"}, {"if_false", "Any"}}, "Any", vmr_if, logic::if_fast},
    {"AND", {star_args("args", "bool")}, "bool", vmr_and, logic::and_fast},
    {"OR", {star_args("args", "bool")}, "bool", vmr_or, logic::or_fast},
    {"ISERR", {star_args("args")}, "bool", always_false},
    {"ISERROR", {star_args("args")}, "bool", always_false},
    {"ISLOGICAL", {{"x"}}, "bool", vmr_islogical, logic::islogical_fast},
    {"IS_NTH_ELEMENT", {{"col"}, {"nth"}}, nullptr, vmr_is_nth_element, logic::is_nth_element_fast},
    {"NA", {}, nullptr, vmr_na, logic::na_fast},
    {"IFNA", {{"value"}, {"value_if_none"}}, nullptr, vmr_ifna, logic::ifna_fast, {{"df", "Union[pd.DataFrame, 'DaskDataFrame', 'RapidsDataFrame', 'RapidsDaskDataFrame', 'SparkPandasDataFrame']"}}},
    {"NOT", {{"v", "bool"}}, "bool", vmr_not, logic::not_fast, {{"col"}}},
    {"TRUE", {}, "bool", vmr_true, logic::true_fast},
    {"FALSE", {}, "bool", always_false, logic::false_fast},
    {"IS_EQUAL", {{"col1"}, {"col2"}}, "bool", compare<Py_EQ>, logic::is_equal_fast},
    {"IS_UNEQUAL", {{"col1"}, {"col2"}}, "bool", compare<Py_NE>, logic::is_unequal_fast},
    {"IS_LT_OR_EQ", {{"col1"}, {"col2"}}, "bool", compare<Py_LE>, logic::is_lt_or_eq_fast},
    {"IS_GT_OR_EQ", {{"col1"}, {"col2"}}, "bool", compare<Py_GE>, logic::is_gt_or_eq_fast},
    {"IS_GREATER_THAN", {{"col1"}, {"col2"}}, "bool", compare<Py_GT>, logic::is_greater_than_fast},
    {"IS_LESS_THAN", {{"col1"}, {"col2"}}, "bool", compare<Py_LT>, logic::is_less_than_fast},
    {"XOR", {star_args("args", "bool")}, "bool", vmr_xor, logic::xor_fast},

};

}  // namespace

std::span<const BodyDef> logic_bodies() {
  static const std::vector<BodyDef> bodies = bodies_of(kForms);
  return bodies;
}

}  // namespace wrangle2
