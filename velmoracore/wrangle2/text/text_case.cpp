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

const TextForm kLen{.name = "LEN", .scalar = "vmr_len", .column = "vmr_len_fast", .text_at = 0, .args = {},
                    .answer = Answer::counts, .counts = len_rule, .arrow = len_arrow, .pandas = len_pandas};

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
TextForm case_form(const char* name, const char* scalar, const char* column, Others others = Others::fallback) {
  return {.name = name, .scalar = scalar, .column = column, .text_at = 0, .args = {}, .answer = Answer::texts,
          .texts = case_rule<Kernel, C>, .arrow = case_arrow<C>, .pandas = case_pandas<Method>, .others = others};
}

const TextForm kUpper = case_form<upper, Casing::upper, kUpperMethod>("UPPER", "vmr_upper", "vmr_upper_fast");
const TextForm kLower = case_form<lower, Casing::lower, kLowerMethod>("LOWER", "vmr_lower", "vmr_lower_fast");
const TextForm kCasefold =
    case_form<casefold, Casing::casefold, kCasefoldMethod>("CASEFOLD", "vmr_casefold", "vmr_casefold_fast");
const TextForm kSwapcase =
    case_form<swapcase, Casing::swapcase, kSwapcaseMethod>("SWAPCASE", "vmr_swapcase", "vmr_swapcase_fast");
const TextForm kTitle = case_form<title, Casing::title, kTitleMethod>("TITLE", "vmr_title", "vmr_title_fast");
// pandas' capitalize is not PROPER's rule: cells that hold no text answer missing instead.
const TextForm kProper =
    case_form<proper, Casing::proper, kCapitalize>("PROPER", "vmr_proper", "vmr_proper_fast", Others::missing);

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
TextForm class_form(const char* name, const char* scalar, const char* column) {
  return {.name = name, .scalar = scalar, .column = column, .text_at = 0, .args = {}, .answer = Answer::truths,
          .truths = class_rule<T>, .arrow = class_arrow<T>, .pandas = case_pandas<Method>};
}

constexpr char kIsalnum[] = "isalnum", kIsalpha[] = "isalpha", kIsdigit[] = "isdigit", kIsspace[] = "isspace",
               kIslower[] = "islower", kIsupper[] = "isupper", kIstitle[] = "istitle", kIsnumeric[] = "isnumeric",
               kIsdecimal[] = "isdecimal";

const TextForm kIsAlnum = class_form<Test::alnum, kIsalnum>("ISALNUM", "vmr_isalnum", "vmr_isalnum_fast");
const TextForm kIsAlpha = class_form<Test::alpha, kIsalpha>("ISALPHA", "vmr_isalpha", "vmr_isalpha_fast");
const TextForm kIsDigit = class_form<Test::digit, kIsdigit>("ISDIGIT", "vmr_isdigit", "vmr_isdigit_fast");
const TextForm kIsSpace = class_form<Test::space, kIsspace>("ISSPACE", "vmr_isspace", "vmr_isspace_fast");
const TextForm kIsLower = class_form<Test::lower, kIslower>("ISLOWER", "vmr_islower", "vmr_islower_fast");
const TextForm kIsUpper = class_form<Test::upper, kIsupper>("ISUPPER", "vmr_isupper", "vmr_isupper_fast");
const TextForm kIsTitle = class_form<Test::title, kIstitle>("ISTITLE", "vmr_istitle", "vmr_istitle_fast");
const TextForm kIsNumeric = class_form<Test::numeric, kIsnumeric>("ISNUMERIC", "vmr_isnumeric", "vmr_isnumeric_fast");
const TextForm kIsDecimal = class_form<Test::decimal, kIsdecimal>("ISDECIMAL", "vmr_isdecimal", "vmr_isdecimal_fast");

const std::vector<BodyDef> kBodies =
    bodies_of<kLen, kUpper, kLower, kCasefold, kSwapcase, kTitle, kProper, kIsAlnum, kIsAlpha, kIsDigit, kIsSpace,
              kIsLower, kIsUpper, kIsTitle, kIsNumeric, kIsDecimal>();

}  // namespace

std::span<const BodyDef> case_bodies() { return kBodies; }

}  // namespace wrangle2::text
