// LEN and the case family; the character-class tests.
#include <iterator>
#include <utility>
#include <vector>

#include "families.hpp"
#include "text_case_rules.hpp"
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

template <Test T>
int class_rule(PyObject* t, const Read&) {
  return is_class(t, T) ? 1 : 0;
}
template <Test T>
py::object class_arrow(ArrowTextColumn& c, const Read&) {
  return arrow_class(c, T);
}

template <const char* Method>
py::object class_pandas(py::handle col, const Read&) {
  return str_call(col, Method);
}

template <Test T, const char* Method>
TextForm class_form(const char* name) {
  return {.name = name, .params = kText, .answer = Answer::truths, .truths = class_rule<T>, .arrow = class_arrow<T>,
          .pandas = class_pandas<Method>};
}

constexpr char kIsalnum[] = "isalnum", kIsalpha[] = "isalpha", kIsdigit[] = "isdigit", kIsspace[] = "isspace",
               kIslower[] = "islower", kIsupper[] = "isupper", kIstitle[] = "istitle", kIsnumeric[] = "isnumeric",
               kIsdecimal[] = "isdecimal";

const TextForm kIsAlnum = class_form<Test::alnum, kIsalnum>("ISALNUM");
const TextForm kIsAlpha = class_form<Test::alpha, kIsalpha>("ISALPHA");
const TextForm kIsDigit = class_form<Test::digit, kIsdigit>("ISDIGIT");
const TextForm kIsSpace = class_form<Test::space, kIsspace>("ISSPACE");
const TextForm kIsLower = class_form<Test::lower, kIslower>("ISLOWER");
const TextForm kIsUpper = class_form<Test::upper, kIsupper>("ISUPPER");
const TextForm kIsTitle = class_form<Test::title, kIstitle>("ISTITLE");
const TextForm kIsNumeric = class_form<Test::numeric, kIsnumeric>("ISNUMERIC");
const TextForm kIsDecimal = class_form<Test::decimal, kIsdecimal>("ISDECIMAL");

}  // namespace

std::span<const BodyDef> case_bodies() {
  // Made at the first call, when every form of the table is: forms made from a template have no
  // order of their own among the file's other objects.
  static const std::vector<BodyDef> bodies = [] {
    std::vector<BodyDef> all = bodies_of<kLen, kIsAlnum, kIsAlpha, kIsDigit, kIsSpace, kIsLower, kIsUpper, kIsTitle,
                                         kIsNumeric, kIsDecimal>();
    for (BodyDef& b : case_bodies_of(std::make_index_sequence<std::size(kCaseRules)>{})) all.push_back(std::move(b));
    return all;
  }();
  return bodies;
}

}  // namespace wrangle2::text

namespace wrangle2 {

std::vector<const char*> case_rule_formulas() {
  std::vector<const char*> names;
  for (const text::CaseRule& r : text::kCaseRules) names.push_back(r.name);
  return names;
}

}  // namespace wrangle2
