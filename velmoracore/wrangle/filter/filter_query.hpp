// The filter step's checked query (filter.cpp), as the engine layer's files that read it see it: the
// parsed expression, its column references, and the walk of its tree.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "velmoracore/support/interop/errors.hpp"
#include "wrangle.hpp"

namespace wrangle {

struct Checked {
  py::object tree;                                  // the parsed expression
  std::unordered_map<std::string, py::object> names;  // placeholder -> column name
  bool placeholder_clash = false;                     // the query text itself holds a placeholder's prefix
};

struct FilterQuery {
  const Checked& checked;
  py::str text;  // the query text checked, which each part's work travels as
};

// The query text checked against the allow-list (ValueError naming what it refuses) and parsed.
Checked check_query(py::handle query, py::handle columns);
// The filter step's query text for the frame `df` (its engine's), as the step's expression rewrites.
py::str step_query_text(py::handle df, py::handle step);

// The expression leaves the mask path: the library's own query decides the rows, or the error.
struct NotMasked {};

std::string node_type(py::handle node);
py::object call_or_throw(PyObject* result);
// The frame's column a Name node of the checked tree stands for, where the query reads it as one
// (NotMasked where it does not).
py::object column_name(const Checked& checked, py::handle df, py::handle n);
// The operands of an and / or of the checked tree (a Boolean operation, or & and | between two
// tests), in order; `all` tells an and.
std::vector<py::object> logical_operands(py::handle n, bool& all);

// Runs `body`; an ordinary failure (of the host's Exception family, not MemoryError) is handed
// to `on_error`, anything else propagates.
template <class Body, class OnError>
auto unless_failed(Body&& body, OnError&& on_error) -> decltype(body()) {
  try {
    return body();
  } catch (py::error_already_set& e) {
    if (!vmr::is_ordinary_error(e)) throw;
    return on_error(e);
  }
}

}  // namespace wrangle
