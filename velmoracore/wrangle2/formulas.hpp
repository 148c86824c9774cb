// The formulas' methods, made from each formula's one declaration and found by method name when the
// class is built. A method of the catalogue without a body raises NotImplementedError naming its
// formula.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "velmoracore/support/interop/function.hpp"

namespace wrangle2 {

struct BodyDef {
  const char* method;
  vmr::Body body;
  // A column form's check of its arguments, run once before the form is run on the partitions of
  // a Dask or pandas-on-Spark column (its errors then come at the call, as on pandas).
  vmr::Body check = nullptr;
  // The argument of a column form that may hold one value per row as host values (REPT's counts):
  // beside a Dask column they are handed to its partitions by position. -1: none.
  int rows_at = -1;
  // The type a column form's answer on Dask partitions declares, from the call's arguments and the
  // type pandas gives on Dask's made-up rows (`meta`), where that type depends on the values (a
  // text form's counts on an object column are int64, float64 with a missing cell). Each
  // partition's answer is converted to it. nullptr: `meta` as it is.
  py::object (*declared)(const vmr::Args& a, py::handle meta) = nullptr;
  // The method's parameters and declared result, as the formula's declaration makes them.
  std::vector<vmr::Param> params = {};
  const char* returns = nullptr;
};

// One formula's declaration where its forms take their arguments as given (MATH, LOGIC, DATETIME,
// STATISTICS; the text forms read theirs through text_form.hpp's): its name as a formula writes
// it, the scalar form's parameters (with their checks) and declared result, its rule (the scalar
// form's body) and its kernel (the column form's body, nullptr: it has none). Both methods are
// made from it (bodies_of): the column form takes engine and row_count, then the same parameters
// without their types or checks, the first ones under the names `column` gives ("col" for the
// scalar form's "n").
struct Form {
  const char* name;
  std::vector<vmr::Param> params;
  const char* returns;
  vmr::Body rule;
  vmr::Body kernel = nullptr;
  std::vector<vmr::Param> column = {};  // the column form's first parameters, where not the scalar form's
  bool column_annotated = false;        // the column form's other parameters keep their types
  // The column form's declared result, where it has one: "Union[int, float]" where its whole-number
  // answer turns to numbers with a fraction by the values (a zero divisor), which the lazy engines
  // then declare as numbers with a fraction whatever the rows they see.
  const char* column_returns = nullptr;
};

// The BodyDef entries of `forms`, in order: each scalar form, then its column form if it has one.
std::vector<BodyDef> bodies_of(std::span<const Form> forms);

// The name of a formula's method: vmr_ and the formula's name in lower case ("." as "_"), with
// _fast for its column form. The text lives as long as the process.
const char* method_name(const char* formula, bool column);

// The bodies of each group of formulas, one table per group.
std::span<const BodyDef> math_bodies();
std::span<const BodyDef> text_bodies();
std::span<const BodyDef> datetime_bodies();
std::span<const BodyDef> logic_bodies();
std::span<const BodyDef> statistics_bodies();

// The body of `method`, or nullptr when none is written yet; its argument check, or nullptr.
vmr::Body find_body(std::string_view method);
vmr::Body find_check(std::string_view method);
// The whole entry of `method`, or nullptr.
const BodyDef* find_def(std::string_view method);

}  // namespace wrangle2
