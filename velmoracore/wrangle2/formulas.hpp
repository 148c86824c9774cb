// Bodies of the formula methods, found by method name when the class is built. A method of the
// catalogue without a body raises NotImplementedError naming its formula.
#pragma once

#include <span>
#include <string_view>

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
};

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
