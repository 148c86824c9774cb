/*
 * Supplies the statistics formula table as an empty span.
 */
#include "formulas.hpp"

namespace wrangle2 {

// The empty span owns nothing; loops over it run zero times.
std::span<const BodyDef> statistics_bodies() { return {}; }

}  // namespace wrangle2
