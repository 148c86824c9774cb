// LEN and the case family; the character-class tests.
#include <vector>

#include "text_forms.hpp"

namespace wrangle2::text {
namespace {

using vmr::Args;

// One case rule: its kernel, the accessor method pandas would call, and whether that method
// gives the same answer (PROPER's does not, so cells that hold no text answer missing instead).
struct CaseRule {
  PyObject* (*kernel)(PyObject*);
  const char* method;
  bool pandas_agrees;
  Casing casing;
};

constexpr CaseRule kUpper{upper, "upper", true, Casing::upper};
constexpr CaseRule kLower{lower, "lower", true, Casing::lower};
constexpr CaseRule kCasefold{casefold, "casefold", true, Casing::casefold};
constexpr CaseRule kSwapcase{swapcase, "swapcase", true, Casing::swapcase};
constexpr CaseRule kTitle{title, "title", true, Casing::title};
constexpr CaseRule kProper{proper, "capitalize", false, Casing::proper};

template <const CaseRule& R>
py::object case_scalar(const Args& a) {
  PyObject* t = a[0].ptr();
  if (is_missing_scalar(t)) return py::none();
  return steal(R.kernel(t));
}

template <const CaseRule& R>
py::object case_column(const Args& a) {
  return arrow_accessor_form(
      a[1], a[2],
      [](ArrowTextColumn& c) { return arrow_case(c, R.casing); },
      [](const TextColumn& c) { return map_text(c, R.pandas_agrees ? Others::fallback : Others::missing, R.kernel); },
      [](py::handle col) { return str_call(col, R.method); });
}

py::object len_scalar(const Args& a) {
  PyObject* t = a[0].ptr();
  if (is_missing_scalar(t)) return py::none();
  return steal(PyLong_FromSsize_t(PyUnicode_GET_LENGTH(t)));
}

py::object len_column(const Args& a) {
  return arrow_accessor_form(
      a[1], a[2], arrow_len,
      [](const TextColumn& c) {
        return map_int(c, Others::fallback, [](PyObject* s, std::int64_t& out) {
          out = PyUnicode_GET_LENGTH(s);
          return true;
        });
      },
      [](py::handle col) { return str_call(col, "len"); });
}

struct ClassRule {
  Test test;
  const char* method;
};

constexpr ClassRule kAlnum{Test::alnum, "isalnum"};
constexpr ClassRule kAlpha{Test::alpha, "isalpha"};
constexpr ClassRule kDigit{Test::digit, "isdigit"};
constexpr ClassRule kSpace{Test::space, "isspace"};
constexpr ClassRule kIsLower{Test::lower, "islower"};
constexpr ClassRule kIsUpper{Test::upper, "isupper"};
constexpr ClassRule kIsTitle{Test::title, "istitle"};
constexpr ClassRule kNumeric{Test::numeric, "isnumeric"};
constexpr ClassRule kDecimal{Test::decimal, "isdecimal"};

template <const ClassRule& R>
py::object class_scalar(const Args& a) {
  PyObject* t = a[0].ptr();
  if (is_missing_scalar(t)) return py::none();
  return py::bool_(is_class(t, R.test));
}

template <const ClassRule& R>
py::object class_column(const Args& a) {
  return arrow_accessor_form(
      a[1], a[2], [](ArrowTextColumn& c) { return arrow_class(c, R.test); },
      [](const TextColumn& c) { return map_bool(c, Others::fallback, [](PyObject* s) { return is_class(s, R.test) ? 1 : 0; }); },
      [](py::handle col) { return str_call(col, R.method); });
}

const std::vector<BodyDef> kBodies = {
    {"vmr_len", len_scalar},
    {"vmr_len_fast", len_column},
    {"vmr_upper", case_scalar<kUpper>},
    {"vmr_upper_fast", case_column<kUpper>},
    {"vmr_lower", case_scalar<kLower>},
    {"vmr_lower_fast", case_column<kLower>},
    {"vmr_casefold", case_scalar<kCasefold>},
    {"vmr_casefold_fast", case_column<kCasefold>},
    {"vmr_swapcase", case_scalar<kSwapcase>},
    {"vmr_swapcase_fast", case_column<kSwapcase>},
    {"vmr_title", case_scalar<kTitle>},
    {"vmr_title_fast", case_column<kTitle>},
    {"vmr_proper", case_scalar<kProper>},
    {"vmr_proper_fast", case_column<kProper>},
    {"vmr_isalnum", class_scalar<kAlnum>},
    {"vmr_isalnum_fast", class_column<kAlnum>},
    {"vmr_isalpha", class_scalar<kAlpha>},
    {"vmr_isalpha_fast", class_column<kAlpha>},
    {"vmr_isdigit", class_scalar<kDigit>},
    {"vmr_isdigit_fast", class_column<kDigit>},
    {"vmr_isspace", class_scalar<kSpace>},
    {"vmr_isspace_fast", class_column<kSpace>},
    {"vmr_islower", class_scalar<kIsLower>},
    {"vmr_islower_fast", class_column<kIsLower>},
    {"vmr_isupper", class_scalar<kIsUpper>},
    {"vmr_isupper_fast", class_column<kIsUpper>},
    {"vmr_istitle", class_scalar<kIsTitle>},
    {"vmr_istitle_fast", class_column<kIsTitle>},
    {"vmr_isnumeric", class_scalar<kNumeric>},
    {"vmr_isnumeric_fast", class_column<kNumeric>},
    {"vmr_isdecimal", class_scalar<kDecimal>},
    {"vmr_isdecimal_fast", class_column<kDecimal>},
};

}  // namespace

std::span<const BodyDef> case_bodies() { return kBodies; }

}  // namespace wrangle2::text
