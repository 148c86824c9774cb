#include "formulas.hpp"

#include <string>
#include <unordered_map>
#include <vector>

namespace wrangle2 {
namespace {

const std::vector<std::span<const BodyDef>>& body_tables() {
  static const std::vector<std::span<const BodyDef>> tables = {math_bodies(), text_bodies(), datetime_bodies(),
                                                               logic_bodies(), statistics_bodies()};
  return tables;
}

}  // namespace

const BodyDef* find_def(std::string_view method) {
  static const auto* index = [] {
    auto* map = new std::unordered_map<std::string_view, const BodyDef*>();
    for (auto table : body_tables())
      for (const BodyDef& def : table) map->emplace(def.method, &def);
    return map;
  }();
  auto it = index->find(method);
  return it == index->end() ? nullptr : it->second;
}

vmr::Body find_body(std::string_view method) {
  const BodyDef* def = find_def(method);
  return def ? def->body : nullptr;
}

vmr::Body find_check(std::string_view method) {
  const BodyDef* def = find_def(method);
  return def ? def->check : nullptr;
}

}  // namespace wrangle2
