#include "formulas.hpp"

namespace wrangle2 {

std::span<const BodyDef> math_bodies() { return {}; }

}  // namespace wrangle2
