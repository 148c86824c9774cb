// The formula catalogue: one table holding each entry's items (as arr_fn shows them) and the
// signatures of its scalar and column methods, or kDeclared where the formula's own declaration
// makes them. arr_fn and the method objects are built from it.
#pragma once

#include <vector>

#include "velmoracore/support/interop/function.hpp"

namespace wrangle2 {

struct Triple {
  const char* display_name;  // with its marker: "!" required, "*" repeating, none optional
  const char* type_text;
  const char* description;
};

struct MethodSig {
  const char* name;  // nullptr: the entry has no such method
  std::vector<vmr::Param> params;
  const char* returns;
  // The formula's one declaration (formulas.hpp's BodyDef) makes this method: its name, parameters,
  // checks and result come from there, and the entry writes kDeclared for both of its methods.
  bool declared = false;
};

inline const MethodSig kDeclared{nullptr, {}, nullptr, true};

struct Entry {
  const char* category;
  const char* name;
  const char* description;
  const char* example;
  const char* help_url;
  const char* keywords;
  std::vector<Triple> params;
  const char* return_type;
  MethodSig scalar;
  MethodSig column;
};

// All 207 entries in catalogue order.
const std::vector<Entry>& catalogue();

}  // namespace wrangle2
