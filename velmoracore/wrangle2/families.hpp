// The formulas that one table of entries declares, a family apiece, by name: a test holds every
// entry of a family to its scalar form without naming it, so a new entry needs no new test.
#pragma once

#include <vector>

namespace wrangle2 {

std::vector<const char*> date_field_formulas();  // YEAR, HOUR, DAY_NAME, ... (datetime/datetime.cpp)
std::vector<const char*> case_rule_formulas();   // UPPER, PROPER, ... (text/text_case.cpp)
std::vector<const char*> class_test_formulas();  // ISALPHA, ISTITLE, ... (text/text_case.cpp)

}  // namespace wrangle2
