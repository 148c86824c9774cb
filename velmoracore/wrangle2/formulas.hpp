// The formulas' methods, made from each formula's one declaration and found by method name when the
// class is built. A method of the catalogue without a body raises NotImplementedError naming its
// formula.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "velmoracore/support/interop/function.hpp"

namespace wrangle2 {

struct Form;

struct BodyDef {
  const char* method;
  vmr::Body body;
  // A column form's check of its arguments, run once before the form is run on the partitions of
  // a Dask or pandas-on-Spark column (its errors then come at the call, as on pandas).
  vmr::Body check = nullptr;
  // The argument of a column form that may hold one value per row as host values (REPT's counts):
  // beside a Dask column they are handed to its partitions by position. -1: none.
  int rows_at = -1;
  // The argument of a column form whose column pandas' text accessor judges (a text form's text
  // worked on): a column the accessor refuses is refused, where pandas, judging the whole column,
  // may take it and answer missing for its cells. -1: none.
  int text_subject = -1;
  // The type a column form's answer on Dask partitions declares, from the call's arguments and the
  // type pandas gives on Dask's made-up rows (`meta`), where that type depends on the values (a
  // text form's counts on an object column are int64, float64 with a missing cell). Each
  // partition's answer is converted to it. nullptr: `meta` as it is.
  py::object (*declared)(const vmr::Args& a, py::handle meta) = nullptr;
  // The method's parameters and declared result, as the formula's declaration makes them.
  std::vector<vmr::Param> params = {};
  const char* returns = nullptr;
  // The declaration both methods were made from, whose parameters' checks (arguments.hpp) run at
  // the call of either form before its body; nullptr for forms that read their own (the text forms).
  const Form* form = nullptr;
  // The column form on pandas-on-Spark columns as Spark's own column expression, where Spark answers
  // as pandas does on the call's column types: the pandas-on-Spark column it makes, planned with the
  // rest of the job; an empty object where it does not (the batches then work the form).
  vmr::Body spark = nullptr;
};

// What a single value given for a parameter must be. Both forms of a formula check it at the call,
// in the order the parameters stand, with the error the scalar form's own operation raises, so a
// value refused by one form is refused by the other in the same words. A column given for the
// parameter is the kernel's to read.
enum class Takes : std::uint8_t {
  any,
  index,     // an integer by the host's index (ROUND's digits): floats, texts and None refused
  count,     // an integer by the host's int() (a float is cut, a number text read), or missing
  decimals,  // TRUNC's digits: a whole number whose 10.0 ** digits is a float other than 0
  real,      // a number as the host's float conversion takes it (ints of any size too), as math.log
  days,      // a day count as timedelta takes it: an int or a float (numpy's too), or missing
};

// One parameter of a Form: the function object's declaration and what a single value for it must be.
struct DeclaredParam : vmr::Param {
  Takes takes = Takes::any;
  DeclaredParam(const char* name, const char* annotation = nullptr, const char* default_value = nullptr,
                vmr::Check check = vmr::Check::none)
      : vmr::Param{name, annotation, default_value, check} {}
  DeclaredParam(Takes t, const char* name, const char* annotation, const char* default_value = nullptr)
      : vmr::Param{name, annotation, default_value}, takes(t) {}
  DeclaredParam(const vmr::Param& p) : vmr::Param(p) {}  // star_args
};

// One formula's declaration where its forms take their arguments as given (MATH, LOGIC, DATETIME,
// STATISTICS; the text forms read theirs through text_form.hpp's): its name as a formula writes
// it, the scalar form's parameters (with their conversions at the call and what a single value
// for each must be) and declared result, its rule (the scalar form's body) and its kernel (the
// column form's body, nullptr: it has none). Both methods are made from it (bodies_of): the column
// form takes engine and row_count, then the same parameters without their types or conversions,
// the first ones under the names `column` gives ("col" for the scalar form's "n"); both check the
// single values their parameters take (arguments.hpp) before their bodies run.
struct Form {
  const char* name;
  std::vector<DeclaredParam> params;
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
