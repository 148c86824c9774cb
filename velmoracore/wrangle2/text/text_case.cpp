// LEN and the case family; the character-class tests.
#include <iterator>
#include <utility>
#include <vector>

#include "families.hpp"
#include "text_case_rules.hpp"
#include "text_class_tests.hpp"
#include "text_forms.hpp"

namespace wrangle2::text {
namespace {

// --- LEN ---------------------------------------------------------------------------------------

bool len_rule(PyObject* t, const Read&, std::int64_t& out) {
  out = PyUnicode_GET_LENGTH(t);
  return true;
}
py::object len_arrow(ArrowTextColumn& c, const Read&) { return arrow_len(c); }
py::object len_pandas(py::handle col, const Read&) { return str_call(col, "len"); }

// The text worked on, as the one-text forms declare it.
const std::vector<FormParam> kText = {{"t", Arg::subject, "str"}};

const TextForm kLen{.name = "LEN", .params = kText, .answer = Answer::counts, .counts = len_rule, .arrow = len_arrow,
                    .pandas = len_pandas};

// --- case --------------------------------------------------------------------------------------

// Both methods of each case rule of the table, made from its entry.
template <const CaseRule& R>
PyObject* case_rule(PyObject* t, const Read&) {
  return change_case(t, R);
}
template <const CaseRule& R>
py::object case_arrow(ArrowTextColumn& c, const Read&) {
  return arrow_case(c, R);
}
template <const CaseRule& R>
py::object case_pandas(py::handle col, const Read&) {
  return str_call(col, R.method);
}

template <const CaseRule& R>
const TextForm kCaseForm{.name = R.name, .params = {{R.param, Arg::subject, "str"}}, .answer = Answer::texts,
                         .texts = case_rule<R>, .arrow = case_arrow<R>, .pandas = case_pandas<R>,
                         .others = R.others};

template <std::size_t... I>
std::vector<BodyDef> case_bodies_of(std::index_sequence<I...>) {
  return bodies_of<kCaseForm<kCaseRules[I]>...>();
}

// --- character classes ---------------------------------------------------------------------------

// Both methods of each class test of the table, made from its entry.
template <const ClassTest& C>
int class_rule(PyObject* t, const Read&) {
  return is_class(t, C) ? 1 : 0;
}
template <const ClassTest& C>
py::object class_arrow(ArrowTextColumn& c, const Read&) {
  return arrow_class(c, C);
}
template <const ClassTest& C>
py::object class_pandas(py::handle col, const Read&) {
  return str_call(col, C.method);
}

template <const ClassTest& C>
const TextForm kClassForm{.name = C.name, .params = {{"t", Arg::subject, "str"}}, .answer = Answer::truths,
                          .truths = class_rule<C>, .arrow = class_arrow<C>, .pandas = class_pandas<C>};

template <std::size_t... I>
std::vector<BodyDef> class_bodies_of(std::index_sequence<I...>) {
  return bodies_of<kClassForm<kClassTests[I]>...>();
}

}  // namespace

std::span<const BodyDef> case_bodies() {
  // Made at the first call, when every form of the table is: forms made from a template have no
  // order of their own among the file's other objects.
  static const std::vector<BodyDef> bodies = [] {
    std::vector<BodyDef> all = bodies_of<kLen>();
    for (BodyDef& b : class_bodies_of(std::make_index_sequence<std::size(kClassTests)>{})) all.push_back(std::move(b));
    for (BodyDef& b : case_bodies_of(std::make_index_sequence<std::size(kCaseRules)>{})) all.push_back(std::move(b));
    return all;
  }();
  return bodies;
}

}  // namespace wrangle2::text

namespace wrangle2 {
namespace {

// The formulas of a table of entries, in its order.
template <class Entry, std::size_t N>
std::vector<const char*> formulas_of(const Entry (&table)[N]) {
  std::vector<const char*> names;
  for (const Entry& e : table) names.push_back(e.name);
  return names;
}

}  // namespace

std::vector<const char*> case_rule_formulas() { return formulas_of(text::kCaseRules); }
std::vector<const char*> class_test_formulas() { return formulas_of(text::kClassTests); }

}  // namespace wrangle2
