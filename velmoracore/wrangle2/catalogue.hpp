// The formula catalogue: one table holding each entry's items, as arr_fn shows them. Its methods
// are made from each formula's own declaration (formulas.hpp), found by the entry's name.
#pragma once

#include <vector>

namespace wrangle2 {

struct Triple {
  const char* display_name;  // with its marker: "!" required, "*" repeating, none optional
  const char* type_text;
  const char* description;
};

struct Entry {
  const char* category;
  const char* name;
  const char* description;
  const char* example;
  const char* help_url;
  const char* keywords;
  std::vector<Triple> params;
  const char* return_type;
};

// All 207 entries in catalogue order.
const std::vector<Entry>& catalogue();

}  // namespace wrangle2
