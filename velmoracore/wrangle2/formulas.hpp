// Bodies of the formula methods, found by method name when the class is built. A method of the
// catalogue without a body raises NotImplementedError naming its formula.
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
  // The method's parameters and declared result where the formula's one declaration makes them
  // (the catalogue's entry then writes kDeclared for its methods); otherwise the catalogue's own.
  bool declared = false;
  std::vector<vmr::Param> params = {};
  const char* returns = nullptr;
};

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
