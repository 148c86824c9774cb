#include "formulas.hpp"

namespace wrangle2 {

std::span<const BodyDef> datetime_bodies() { return {}; }

}  // namespace wrangle2
