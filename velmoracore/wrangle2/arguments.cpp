#include "arguments.hpp"

#include <cmath>

#include "velmoracore/support/data/missing.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"

namespace wrangle2 {
namespace {

constinit vmr::Import numpy_generic{"numpy", "generic"};
constinit vmr::Import numpy_integer{"numpy", "integer"};
constinit vmr::Import numpy_floating{"numpy", "floating"};
constinit vmr::Import pandas_nat{"pandas", "NaT"};

constexpr const char* kCapsule = "velmoracore.wrangle2.BodyDef";

py::object owned(PyObject* r) {
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// One value for every row: what has no dtype, and numpy's scalars. A column is the kernel's.
bool single_value(PyObject* v) {
  if (PyUnicode_CheckExact(v) || v == Py_None || PyFloat_CheckExact(v) || PyLong_CheckExact(v)) return true;
  return !vmr::has_attr(v, "dtype") || vmr::is_instance(v, numpy_generic.get());
}

bool missing_count(PyObject* v) {
  if (v == Py_None) return true;
  if (PyFloat_Check(v)) return std::isnan(PyFloat_AS_DOUBLE(v));
  return v == vmr::pandas_na() || v == pandas_nat.ptr();
}

// The host's own refusal of `x` for a parameter that takes `kind`, raised; nothing where it passes.
void check_one(Takes kind, PyObject* x) {
  switch (kind) {
    case Takes::any: return;
    case Takes::index: owned(PyNumber_Index(x)); return;
    case Takes::count:
      if (!missing_count(x)) owned(PyNumber_Long(x));
      return;
    case Takes::decimals: {
      // The scalar form's stepper, 10.0 ** int(digits): past the float range the power itself
      // refuses; below it the stepper is 0.0, which its division refuses.
      py::object digits = owned(PyNumber_Long(x));
      py::object ten = owned(PyFloat_FromDouble(10.0));
      py::object stepper = owned(PyNumber_Power(ten.ptr(), digits.ptr(), Py_None));
      if (PyFloat_Check(stepper.ptr()) && PyFloat_AS_DOUBLE(stepper.ptr()) == 0.0)
        vmr::raise(PyExc_ZeroDivisionError, "float division by zero");
      return;
    }
    case Takes::real: {
      if (PyLong_Check(x)) return;  // math.log reads ints of any size
      const double d = PyFloat_AsDouble(x);
      if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
      return;
    }
    case Takes::days:
      if (missing_count(x) || PyLong_Check(x) || PyFloat_Check(x)) return;
      if (vmr::is_instance(x, numpy_integer.get()) || vmr::is_instance(x, numpy_floating.get())) return;
      vmr::raise(PyExc_TypeError, "unsupported type for timedelta days component: %.200s", Py_TYPE(x)->tp_name);
  }
}

}  // namespace

bool has_checks(const Form& f) {
  for (const DeclaredParam& p : f.params)
    if (p.takes != Takes::any) return true;
  return false;
}

void check_arguments(const Form& f, const vmr::Args& a, Py_ssize_t first) {
  for (size_t k = 0; k < f.params.size(); ++k) {
    const DeclaredParam& p = f.params[k];
    const Py_ssize_t at = first + static_cast<Py_ssize_t>(k);
    if (p.takes == Takes::any || p.kind != vmr::ParamKind::normal || at >= a.count) continue;
    PyObject* x = a.values[at];
    if (!single_value(x)) continue;
    try {
      check_one(p.takes, x);
    } catch (py::error_already_set& e) {
      name_argument(e, f.name, p.name);
      throw;
    }
  }
}

py::object checked_scalar(const vmr::Args& a) {
  const auto* def = static_cast<const BodyDef*>(PyCapsule_GetPointer(a.data, kCapsule));
  if (!def) throw py::error_already_set();
  check_arguments(*def->form, a, 0);
  vmr::Args plain = a;
  plain.data = Py_None;  // the body was made to be given no data
  return def->body(plain);
}

py::object checked_scalar_data(const BodyDef& def) {
  // The BodyDef tables live as long as the process.
  return owned(PyCapsule_New(const_cast<BodyDef*>(&def), kCapsule, nullptr));
}

void name_argument(py::error_already_set& e, const char* formula, const char* param) {
  if (vmr::is_ordinary_error(e)) name_argument(e.value(), formula, param);
}

void name_argument(py::handle error, const char* formula, const char* param) {
  py::object note = owned(PyUnicode_FromFormat("argument '%s' of %s", param, formula));
  error.attr("add_note")(note);
}

}  // namespace wrangle2
