// The checks a formula's declaration makes of its arguments (formulas.hpp's Takes), run at the
// call of its scalar form and of its column form on every engine, before either body.
#pragma once

#include "formulas.hpp"

namespace wrangle2 {

// Whether any parameter of `f` is checked.
bool has_checks(const Form& f);

// Checks the call's single values against the declaration's parameters, in the order they stand;
// `first` is where the parameters start among the call's values (2 after a column form's engine
// and row_count). The first refusal is raised, naming its argument.
void check_arguments(const Form& f, const vmr::Args& a, Py_ssize_t first);

// The body a scalar form with checks is registered with, and the data it is given (its BodyDef):
// the checks, then the form's own body.
py::object checked_scalar(const vmr::Args& a);
py::object checked_scalar_data(const BodyDef& def);

// Names the argument a refusal is about in a note of the exception; its message stays the one the
// operation gave.
void name_argument(py::error_already_set& e, const char* formula, const char* param);
// The same of an exception object kept to be raised later.
void name_argument(py::handle error, const char* formula, const char* param);

}  // namespace wrangle2
