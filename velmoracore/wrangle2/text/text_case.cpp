// LEN and the case family; the character-class tests.
#include <vector>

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

// One case rule: its kernel over host texts, the Arrow kernel's rule, and pandas' method.
template <PyObject* (*Kernel)(PyObject*), Casing C>
PyObject* case_rule(PyObject* t, const Read&) {
  return Kernel(t);
}
template <Casing C>
py::object case_arrow(ArrowTextColumn& c, const Read&) {
  return arrow_case(c, C);
}
template <const char* Method>
py::object case_pandas(py::handle col, const Read&) {
  return str_call(col, Method);
}

constexpr char kUpperMethod[] = "upper", kLowerMethod[] = "lower", kCasefoldMethod[] = "casefold",
               kSwapcaseMethod[] = "swapcase", kTitleMethod[] = "title", kCapitalize[] = "capitalize";

template <PyObject* (*Kernel)(PyObject*), Casing C, const char* Method>
TextForm case_form(const char* name, std::vector<FormParam> params = kText, Others others = Others::fallback) {
  return {.name = name, .params = std::move(params), .answer = Answer::texts, .texts = case_rule<Kernel, C>,
          .arrow = case_arrow<C>, .pandas = case_pandas<Method>, .others = others};
}

const TextForm kUpper = case_form<upper, Casing::upper, kUpperMethod>("UPPER");
const TextForm kLower = case_form<lower, Casing::lower, kLowerMethod>("LOWER", {{"n", Arg::subject, "str"}});
const TextForm kCasefold = case_form<casefold, Casing::casefold, kCasefoldMethod>("CASEFOLD");
const TextForm kSwapcase = case_form<swapcase, Casing::swapcase, kSwapcaseMethod>("SWAPCASE");
const TextForm kTitle = case_form<title, Casing::title, kTitleMethod>("TITLE");
// pandas' capitalize is not PROPER's rule: cells that hold no text answer missing instead.
const TextForm kProper = case_form<proper, Casing::proper, kCapitalize>("PROPER", kText, Others::missing);

// --- character classes ---------------------------------------------------------------------------

template <Test T>
int class_rule(PyObject* t, const Read&) {
  return is_class(t, T) ? 1 : 0;
}
template <Test T>
py::object class_arrow(ArrowTextColumn& c, const Read&) {
  return arrow_class(c, T);
}

template <Test T, const char* Method>
TextForm class_form(const char* name) {
  return {.name = name, .params = kText, .answer = Answer::truths, .truths = class_rule<T>, .arrow = class_arrow<T>,
          .pandas = case_pandas<Method>};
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

const std::vector<BodyDef> kBodies =
    bodies_of<kLen, kUpper, kLower, kCasefold, kSwapcase, kTitle, kProper, kIsAlnum, kIsAlpha, kIsDigit, kIsSpace,
              kIsLower, kIsUpper, kIsTitle, kIsNumeric, kIsDecimal>();

}  // namespace

std::span<const BodyDef> case_bodies() { return kBodies; }

}  // namespace wrangle2::text
