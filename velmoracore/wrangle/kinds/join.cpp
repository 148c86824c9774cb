// pandas' rules for a join's keys, which every engine's join keeps: which keys pandas converts
// before it compares them, and to what.
#include <string>

#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "py_names.hpp"
#include "wrangle.hpp"

namespace wrangle {
bool categorical_type(py::handle dtype) { return py::str(dtype).equal(py::str("category")); }

bool whole_categories(py::handle dtype) {
  const std::string kind = py::str(dtype.attr("categories").attr("dtype").attr("kind"));
  return kind == "i" || kind == "u" || kind == "b";
}

// Whether pandas' merge converts the keys before it compares them (the keys that it refuses
// aside, which its merge of the first rows raises): keys of unlike types that its rules do not
// let through, among them a categorical key met by another kind of key or by other categories.
// It then converts the column of the left key's name on each side: a categorical one to its
// categories' type, any other to objects (a right key of that name is not converted).
bool pandas_converts_keys(py::handle left_dtype, py::handle right_dtype) {
  const bool lcat = categorical_type(left_dtype), rcat = categorical_type(right_dtype);
  if (lcat || rcat) return !(lcat && rcat && equals(left_dtype, right_dtype));
  if (equals(left_dtype, right_dtype)) return false;
  py::object types = py::reinterpret_borrow<py::object>(pandas_types.get());
  auto is = [&](const char* test, py::handle dtype) { return truthy(types.attr(test)(dtype)); };
  const bool lnum = is("is_numeric_dtype", left_dtype), rnum = is("is_numeric_dtype", right_dtype);
  if (lnum && rnum) {
    const std::string l = py::str(left_dtype.attr("kind")), r = py::str(right_dtype.attr("kind"));
    if (l == r) return false;
    if ((is("is_integer_dtype", right_dtype) && is("is_float_dtype", left_dtype)) ||
        (is("is_float_dtype", right_dtype) && is("is_integer_dtype", left_dtype)))
      return false;
    // Whole numbers of either sign are inferred alike.
    return !((l == "i" || l == "u") && (r == "i" || r == "u"));
  }
  const bool lobj = is("is_object_dtype", left_dtype), robj = is("is_object_dtype", right_dtype);
  const bool ltext = lobj || is("is_string_dtype", left_dtype), rtext = robj || is("is_string_dtype", right_dtype);
  if ((ltext && (rnum || is("is_bool_dtype", right_dtype))) || (rtext && (lnum || is("is_bool_dtype", left_dtype))))
    return true;
  const std::string l = py::str(left_dtype.attr("kind")), r = py::str(right_dtype.attr("kind"));
  if (l == "M" && r == "M") return false;
  return !(lobj && robj);
}

}  // namespace wrangle
