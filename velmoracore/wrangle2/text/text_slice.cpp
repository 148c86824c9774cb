// LEFT, RIGHT, MID, SLICE, SLICE_REPL, REPT; REPLACE, REPLACE2, SUBSTITUTE, SUBSTITUTE2.
#include <pybind11/numpy.h>

#include <vector>

#include "text_forms.hpp"

namespace wrangle2::text {
namespace {

using vmr::Args;

struct Cut {
  Py_ssize_t start = 0, stop = PY_SSIZE_T_MAX, step = 1;
};

// Bounds read once for every row, with the host's errors for values that are no slice index.
Cut read_cut(PyObject* start, PyObject* stop, PyObject* step = Py_None) {
  Cut c;
  auto plain = [](PyObject* v) { return v == Py_None || PyLong_CheckExact(v); };
  if (plain(start) && plain(stop) && step == Py_None) {
    // The common bounds are read without building a slice object.
    if (!slice_index(start, c.start) || !slice_index(stop, c.stop)) throw py::error_already_set();
    return c;
  }
  py::object sl = steal(PySlice_New(start, stop, step));
  if (PySlice_Unpack(sl.ptr(), &c.start, &c.stop, &c.step) < 0) throw py::error_already_set();
  return c;
}

py::object cut_scalar(PyObject* t, const Cut& c) {
  if (is_missing_scalar(t)) return py::none();
  return steal(slice(t, c.start, c.stop, c.step));
}

py::object cut_column(py::handle row_count, py::handle value, const Cut& c, py::object sl) {
  return arrow_accessor_form(
      row_count, value,
      [&](ArrowTextColumn& col) { return arrow_cut(col, c.start, c.stop, c.step); },
      [&](const TextColumn& col) { return map_text(col, Others::fallback, [&](PyObject* s) { return slice(s, c.start, c.stop, c.step); }); },
      [&](py::handle col) { return col.attr("str").attr("__getitem__")(sl); });
}

py::object sum(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }
py::object less_one(py::handle a) { return steal(PyNumber_Subtract(a.ptr(), py::int_(1).ptr())); }

py::object left_scalar(const Args& a) {
  if (is_missing_scalar(a[0].ptr())) return py::none();
  return cut_scalar(a[0].ptr(), read_cut(Py_None, a[1].ptr()));
}

py::object left_column(const Args& a) {
  const Cut c = read_cut(Py_None, a[3].ptr());
  return cut_column(a[1], a[2], c, steal(PySlice_New(Py_None, a[3].ptr(), Py_None)));
}

py::object right_scalar(const Args& a) {
  PyObject* t = a[0].ptr();
  if (is_missing_scalar(t)) return py::none();
  Cut c;
  if (PyLong_CheckExact(a[1].ptr())) {
    const Py_ssize_t chars = PyNumber_AsSsize_t(a[1].ptr(), nullptr);
    c.start = chars == PY_SSIZE_T_MIN ? PY_SSIZE_T_MAX : -chars;
  } else {
    py::object from = steal(PyNumber_Negative(a[1].ptr()));
    c = read_cut(from.ptr(), Py_None);
  }
  if (c.start == 0) return steal(PyUnicode_New(0, 0));  // no characters asked for
  return cut_scalar(t, c);
}

py::object mid_scalar(const Args& a) {
  if (is_missing_scalar(a[0].ptr())) return py::none();
  py::object from = less_one(a[1]);
  py::object to = sum(from, a[2]);
  return cut_scalar(a[0].ptr(), read_cut(from.ptr(), to.ptr()));
}

py::object mid_column(const Args& a) {
  py::object from = less_one(a[3]);
  py::object to = less_one(sum(a[3], a[4]));
  return cut_column(a[1], a[2], read_cut(from.ptr(), to.ptr()), steal(PySlice_New(from.ptr(), to.ptr(), Py_None)));
}

py::object slice_scalar(const Args& a) {
  if (is_missing_scalar(a[0].ptr())) return py::none();
  return cut_scalar(a[0].ptr(), read_cut(a[1].ptr(), a[2].ptr(), a[3].ptr()));
}

py::object slice_column(const Args& a) {
  const Cut c = read_cut(a[3].ptr(), a[4].ptr(), a[5].ptr());
  return cut_column(a[1], a[2], c, steal(PySlice_New(a[3].ptr(), a[4].ptr(), a[5].ptr())));
}

// The replacement of SLICE_REPL: None stands for the empty text, as in pandas.
PyObject* replacement(PyObject* repl, bool& missing) {
  missing = is_nan_float(repl);
  if (repl == Py_None) return PyUnicode_New(0, 0);
  if (!missing && !PyUnicode_Check(repl)) {
    PyErr_Format(PyExc_TypeError, "can only concatenate str (not \"%.200s\") to str", Py_TYPE(repl)->tp_name);
    return nullptr;
  }
  return Py_NewRef(repl);
}

py::object slice_repl_scalar(const Args& a) {
  PyObject* t = a[0].ptr();
  if (is_missing_scalar(t)) return py::none();
  bool missing = false;
  py::object repl = steal(replacement(a[3].ptr(), missing));
  if (missing) return py::none();
  Py_ssize_t probe = 0;
  if (!slice_index(a[1].ptr(), probe) || !slice_index(a[2].ptr(), probe)) throw py::error_already_set();
  return steal(slice_replace(t, a[1].ptr(), a[2].ptr(), repl.ptr()));
}

py::object slice_repl_column(const Args& a) {
  py::handle start = a[3], stop = a[4];
  bool missing = false;
  py::object repl = steal(replacement(a[5].ptr(), missing));
  Py_ssize_t probe = 0;
  if (!slice_index(start.ptr(), probe) || !slice_index(stop.ptr(), probe)) throw py::error_already_set();
  return arrow_accessor_form(
      a[1], a[2],
      [&](ArrowTextColumn& c) {
        if (missing) return arrow_all_missing(c, ResultKind::text);
        return arrow_slice_replace(c, start.ptr(), stop.ptr(), repl.ptr());
      },
      [&](const TextColumn& c) {
        return map_text(c, Others::fallback, [&](PyObject* s) -> PyObject* {
          if (missing) return nullptr;
          return slice_replace(s, start.ptr(), stop.ptr(), repl.ptr());
        });
      },
      [&](py::handle col) { return str_call(col, "slice_replace", start, stop, a[5]); });
}

PyObject* repeat_one(PyObject* s, PyObject* n) {
  bool missing = false;
  const Py_ssize_t copies = repeat_count(n, PyUnicode_GET_LENGTH(s), missing);
  if (copies < 0 || missing) return nullptr;
  return repeat(s, copies);
}

py::object rept_scalar(const Args& a) {
  PyObject* t = a[0].ptr();
  if (is_missing_scalar(t)) return py::none();
  PyObject* r = repeat_one(t, a[1].ptr());
  if (!r && !PyErr_Occurred()) return py::none();
  return steal(r);
}

py::object rept_column(const Args& a) {
  py::handle n = a[3];
  const bool per_row = PySequence_Check(n.ptr()) && !PyUnicode_Check(n.ptr());
  return arrow_accessor_form(
      a[1], a[2], [&](ArrowTextColumn& c) { return arrow_repeat(c, n.ptr()); },
      [&](const TextColumn& c) -> py::object {
        if (!per_row) return map_text(c, Others::fallback, [&](PyObject* s) { return repeat_one(s, n.ptr()); });
        // One count per row, taken by position.
        py::list counts = imports().numpy.attr("asarray")(n, py::arg("dtype") = "O").attr("tolist")();
        if (py::len(counts) != static_cast<size_t>(c.size))
          vmr::raise(PyExc_ValueError, "REPT needs one count per row: %zd rows, %zd counts", c.size,
                     static_cast<Py_ssize_t>(py::len(counts)));
        PyObject* na = imports().NA.ptr();
        py::array out = detail::object_array(c.size);
        auto** res = static_cast<PyObject**>(out.mutable_data());
        for (Py_ssize_t i = 0; i < c.size; ++i) {
          PyObject* v = c.cell(i);
          const auto kind = detail::classify(v, na);
          if (kind == detail::CellKind::other) return py::object();
          PyObject* r = nullptr;
          if (kind == detail::CellKind::text) {
            r = repeat_one(v, PyList_GET_ITEM(counts.ptr(), i));
            if (!r && PyErr_Occurred()) throw py::error_already_set();
            if (!r) r = c.string_dtype ? Py_NewRef(na) : PyFloat_FromDouble(NAN);
          } else {
            r = Py_NewRef(c.string_dtype ? na : v);
          }
          res[i] = r;
        }
        return detail::finish_text(c, out);
      },
      [&](py::handle col) { return str_call(col, "repeat", n); });
}

Py_ssize_t as_index(PyObject* v) {
  py::object i = steal(PyNumber_Index(v));
  return PyNumber_AsSsize_t(i.ptr(), nullptr);
}

py::object replace_scalar(const Args& a) {
  PyObject* t = a[0].ptr();
  PyObject* new_text = a[3].ptr();
  if (is_missing_scalar(t) || is_missing_scalar(new_text)) return py::none();
  py::object start = steal(PyNumber_Long(a[1].ptr()));
  py::object count = steal(PyNumber_Long(a[2].ptr()));
  py::object p = less_one(start);
  py::object q = sum(p, count);
  const Cut head = read_cut(Py_None, p.ptr()), tail = read_cut(q.ptr(), Py_None);
  py::object front = steal(slice(t, head.start, head.stop, 1));
  py::object back = steal(slice(t, tail.start, tail.stop, 1));
  py::object joined = steal(PyUnicode_Concat(front.ptr(), new_text));
  return steal(PyUnicode_Concat(joined.ptr(), back.ptr()));
}

// max_count: None or negative replaces every occurrence.
Py_ssize_t replace_count(PyObject* max_count) {
  if (max_count == Py_None) return -1;
  const Py_ssize_t n = as_index(max_count);
  return n < 0 ? -1 : n;
}

constexpr char kReplace2[] = "REPLACE2", kSubstitute[] = "SUBSTITUTE", kSubstitute2[] = "SUBSTITUTE2";

// Replacing many occurrences by a longer text grows a text by their product: a replacement that
// would make one cell longer than the bound is refused (the error set, true returned).
bool replacement_refused(PyObject* s, PyObject* old_text, PyObject* new_text, Py_ssize_t count, const char* formula) {
  if (!PyUnicode_Check(s) || !PyUnicode_Check(old_text) || !PyUnicode_Check(new_text)) return false;
  const int r = replacement_too_long(s, old_text, new_text, count);
  if (r > 0) PyErr_Format(PyExc_ValueError, "%s would make a text longer than %zd characters", formula, kMaxRepeatLength);
  return r != 0;
}

py::object bounded_replace(PyObject* s, PyObject* old_text, PyObject* new_text, Py_ssize_t count, const char* formula) {
  if (replacement_refused(s, old_text, new_text, count, formula)) throw py::error_already_set();
  return steal(PyUnicode_Replace(s, old_text, new_text, count));
}

template <const char* Formula>
py::object replace2_scalar(const Args& a) {
  PyObject *t = a[0].ptr(), *old = a[1].ptr(), *repl = a[2].ptr();
  if (is_missing_scalar(t) || is_missing_scalar(old) || is_missing_scalar(repl)) return py::none();
  const Py_ssize_t count = a.count > 3 ? replace_count(a[3].ptr()) : -1;
  return bounded_replace(t, old, repl, count, Formula);
}

py::object replace2_on(py::handle row_count, py::handle value, py::handle old, py::handle repl, py::handle max_count,
                       const char* formula) {
  const Py_ssize_t count = replace_count(max_count.ptr());
  const bool missing = is_missing_scalar(old.ptr()) || is_missing_scalar(repl.ptr());
  return arrow_accessor_form(
      row_count, value,
      [&](ArrowTextColumn& c) -> py::object {
        if (missing) return arrow_all_missing(c, ResultKind::text);
        if (!PyUnicode_Check(old.ptr()) || !PyUnicode_Check(repl.ptr())) return py::object();
        return arrow_replace(c, old.ptr(), repl.ptr(), count, formula);
      },
      [&](const TextColumn& c) -> py::object {
        if (!missing && (!PyUnicode_Check(old.ptr()) || !PyUnicode_Check(repl.ptr()))) return py::object();
        return map_text(c, Others::fallback, [&](PyObject* s) -> PyObject* {
          if (missing || replacement_refused(s, old.ptr(), repl.ptr(), count, formula)) return nullptr;
          return PyUnicode_Replace(s, old.ptr(), repl.ptr(), count);
        });
      },
      [&](py::handle col) {
        // The texts among cells the loop does not take are bounded before pandas replaces them.
        if (!missing && PyUnicode_Check(old.ptr()) && PyUnicode_Check(repl.ptr()) &&
            PyUnicode_GET_LENGTH(repl.ptr()) > PyUnicode_GET_LENGTH(old.ptr())) {
          py::list cells = imports().numpy.attr("asarray")(col, py::arg("dtype") = "O").attr("ravel")().attr("tolist")();
          for (py::handle cell : cells)
            if (replacement_refused(cell.ptr(), old.ptr(), repl.ptr(), count, formula)) throw py::error_already_set();
        }
        return str_call(col, "replace", old, repl, py::arg("n") = count, py::arg("regex") = false);
      });
}

py::object replace2_column(const Args& a) { return replace2_on(a[1], a[2], a[3], a[4], a[5], kReplace2); }
py::object substitute2_column(const Args& a) { return replace2_on(a[1], a[2], a[3], a[4], py::none(), kSubstitute2); }

py::object substitute_scalar(const Args& a) {
  PyObject *t = a[0].ptr(), *old = a[1].ptr(), *repl = a[2].ptr(), *instance = a[3].ptr();
  if (is_missing_scalar(t) || is_missing_scalar(old) || is_missing_scalar(repl)) return py::none();
  py::int_ zero(0);
  const int all = PyObject_RichCompareBool(instance, zero.ptr(), Py_EQ);
  if (all < 0) throw py::error_already_set();
  if (all) return bounded_replace(t, old, repl, -1, kSubstitute);
  return steal(substitute_instance(t, old, repl, as_index(instance)));
}

const std::vector<BodyDef> kBodies = {
    {"vmr_left", left_scalar},             {"vmr_left_fast", left_column},
    {"vmr_right", right_scalar},
    {"vmr_mid", mid_scalar},               {"vmr_mid_fast", mid_column},
    {"vmr_slice", slice_scalar},           {"vmr_slice_fast", slice_column},
    {"vmr_slice_repl", slice_repl_scalar}, {"vmr_slice_repl_fast", slice_repl_column},
    {"vmr_rept", rept_scalar},             {"vmr_rept_fast", rept_column},
    {"vmr_replace", replace_scalar},
    {"vmr_replace2", replace2_scalar<kReplace2>}, {"vmr_replace2_fast", replace2_column},
    {"vmr_substitute", substitute_scalar},
    {"vmr_substitute2", replace2_scalar<kSubstitute2>}, {"vmr_substitute2_fast", substitute2_column},
};

}  // namespace

std::span<const BodyDef> slice_bodies() { return kBodies; }

}  // namespace wrangle2::text
