/*
 * Turns formula declarations into method entries and finds an entry again by its method name.
 * bodies_of expands declarations into entries named by method_name, while find_def searches one
 * index, built from the group tables on its first call. find_body and find_check both go through
 * find_def, so they read the same entry.
 */
#include "formulas.hpp"

#include <cctype>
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
    // On a duplicate method name emplace keeps the earlier entry, so table order decides. The
    // index points into the tables, whose storage must therefore stay put.
    for (auto table : body_tables())
      for (const BodyDef& def : table) map->emplace(def.method, &def);
    return map;
  }();
  auto it = index->find(method);
  return it == index->end() ? nullptr : it->second;
}

const char* method_name(const char* formula, bool column) {
  static auto* names = new std::unordered_map<std::string, std::string>();  // never freed: the methods keep them
  // The leading digit keeps a formula's two names apart: ROUND gives "0ROUND" for vmr_round and
  // "1ROUND" for vmr_round_fast.
  std::string key = std::string(column ? "1" : "0") + formula;
  auto [it, made] = names->try_emplace(key);
  if (made) {
    std::string& m = it->second;
    m = "vmr_";
    for (const char* c = formula; *c; ++c)
      m += *c == '.' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    if (column) m += "_fast";
  }
  // Rehashing does not move a map's elements, so pointers handed out earlier stay valid.
  return it->second.c_str();
}

std::vector<BodyDef> bodies_of(std::span<const Form> forms) {
  std::vector<BodyDef> out;
  for (const Form& f : forms) {
    // Copying to vmr::Param drops `takes`, which stays reachable through `form`; `forms` must
    // therefore outlive the entries.
    std::vector<vmr::Param> scalar(f.params.begin(), f.params.end());
    out.push_back({.method = method_name(f.name, false), .body = f.rule, .params = std::move(scalar),
                   .returns = f.returns, .form = &f});
    if (!f.kernel) continue;
    std::vector<vmr::Param> params = {{"engine"}, {"row_count"}};
    // Parameters (n, digits) with `column` {col} give engine, row_count, col, digits.
    for (size_t k = 0; k < f.params.size(); ++k) {
      if (k < f.column.size()) {
        params.push_back(f.column[k]);
        continue;
      }
      const vmr::Param& p = f.params[k];
      params.push_back({p.name, f.column_annotated ? p.annotation : nullptr, p.default_value, vmr::Check::none, p.kind});
    }
    out.push_back({.method = method_name(f.name, true), .body = f.kernel, .params = std::move(params),
                   .returns = f.column_returns, .form = &f});
  }
  return out;
}

vmr::Body find_body(std::string_view method) {
  const BodyDef* def = find_def(method);
  return def ? def->body : nullptr;
}

vmr::Body find_check(std::string_view method) {
  const BodyDef* def = find_def(method);
  // nullptr means either an unknown method or an entry without a check.
  return def ? def->check : nullptr;
}

}  // namespace wrangle2
