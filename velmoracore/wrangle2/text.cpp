#include "formulas.hpp"

namespace wrangle2 {

std::span<const BodyDef> text_bodies() { return {}; }

}  // namespace wrangle2
