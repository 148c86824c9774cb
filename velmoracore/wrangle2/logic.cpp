#include "formulas.hpp"

namespace wrangle2 {

std::span<const BodyDef> logic_bodies() { return {}; }

}  // namespace wrangle2
