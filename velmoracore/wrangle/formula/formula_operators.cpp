// A formula's `*`, `**` and `%` are made by the formula library's bounded forms of them: MULTIPLY
// refuses to repeat a text or list past the bound of one cell, WrangleC2.__formula_power__ (the
// host's power) refuses exact powers past it, and MOD (the host's remainder) refuses text formats
// that pass it. The screen can bound only operators on literals; an operand built by a function or
// read from a column reaches the host's operator unchecked otherwise.
#include <vector>

#include "formula.hpp"
#include "py_names.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/threads.hpp"

namespace wrangle {
namespace {

bool exactly(py::handle v, vmr::Import& type) { return Py_TYPE(v.ptr()) == reinterpret_cast<PyTypeObject*>(type.ptr()); }

bool is_node(py::handle v) { return vmr::is_instance(v, ast_node.get()); }

// The value of a number literal, or nothing.
py::object literal_number(py::handle n) {
  if (!exactly(n, ast_constant)) return py::object();
  py::object v = n.attr("value");
  return PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()) || PyComplex_Check(v.ptr()) ? v : py::object();
}

bool is_inexact_literal(py::handle n) {
  py::object v = literal_number(n);
  return v && !PyLong_Check(v.ptr());
}

// Number literals and operators on them alone, as the screen bounds them (looked at to a depth
// that formulas reach; anything deeper counts as no literal).
bool literal_arithmetic(py::handle n, int depth = 0) {
  if (depth > 64) return false;
  if (literal_number(n)) return true;
  if (exactly(n, ast_unaryop)) return literal_arithmetic(n.attr("operand"), depth + 1);
  return exactly(n, ast_binop) && literal_arithmetic(n.attr("left"), depth + 1) &&
         literal_arithmetic(n.attr("right"), depth + 1);
}

// The bounded form of an operator and the operands it is not needed for (besides number literals
// alone, which the screen bounds and the compiler folds).
struct BoundedOperator {
  vmr::Import* op;
  const char* method;
  bool (*unneeded)(py::handle left, py::handle right);
};

const BoundedOperator kBounded[] = {
    // Nothing is repeated by a float or complex number.
    {&ast_mult, "vmr_multiply",
     [](py::handle l, py::handle r) { return is_inexact_literal(l) || is_inexact_literal(r); }},
    // A power with a float or complex operand is a float or complex number.
    {&ast_pow, "__formula_power__",
     [](py::handle l, py::handle r) { return is_inexact_literal(l) || is_inexact_literal(r); }},
    // Only a text (or bytes) formats: a number on the left is a remainder.
    {&ast_mod, "vmr_mod", [](py::handle l, py::handle) { return static_cast<bool>(literal_number(l)); }},
};

// The bounded form an operator node is made by, or nothing.
const char* bounded_method(py::handle n) {
  if (!exactly(n, ast_binop)) return nullptr;
  py::handle op = n.attr("op");
  for (const BoundedOperator& b : kBounded) {
    if (!exactly(op, *b.op)) continue;
    py::object left = n.attr("left"), right = n.attr("right");
    if ((literal_arithmetic(left) && literal_arithmetic(right)) || b.unneeded(left, right)) return nullptr;
    return b.method;
  }
  return nullptr;
}

// WrangleC2.<method>(left, right) in the operator's place.
py::object bounded_call(py::handle node, const char* method_name) {
  py::handle copy_location = ast_copy_location.get();
  py::object load = ast_load.get()();
  py::object owner = copy_location(ast_name.get()(py::arg("id") = "WrangleC2", py::arg("ctx") = load), node);
  py::object method = copy_location(
      ast_attribute.get()(py::arg("value") = owner, py::arg("attr") = method_name, py::arg("ctx") = load), node);
  py::list args;
  args.append(node.attr("left"));
  args.append(node.attr("right"));
  return copy_location(ast_call.get()(py::arg("func") = method, py::arg("args") = args, py::arg("keywords") = py::list()),
                       node);
}

// The node that stands in a node's place: a bounded operator becomes a call, anything else stays.
py::object rewritten(py::object node) {
  const char* method = bounded_method(node);
  return method ? bounded_call(node, method) : node;
}

}  // namespace

py::object bounded_operators_tree(py::handle statement) {
  py::dict options;
  options["filename"] = "<formula>";
  options["mode"] = "eval";
  py::object tree = vmr::with_syntax_lock([&] { return ast_parse.get()(statement, **options); });
  // Walked with a list of its own: a long chain of operators nests as deep as it is long.
  std::vector<py::object> todo{tree};
  while (!todo.empty()) {
    py::object node = std::move(todo.back());
    todo.pop_back();
    for (py::handle field : py::tuple(node.attr("_fields"))) {
      py::object value = vmr::attr_or(node, field, py::none());
      if (PyList_Check(value.ptr())) {
        py::list items = py::reinterpret_borrow<py::list>(value);
        for (size_t i = 0; i < items.size(); ++i) {
          py::object item = items[i];
          if (!is_node(item)) continue;
          py::object now = rewritten(item);
          if (!now.is(item)) items[i] = now;
          todo.push_back(std::move(now));
        }
      } else if (is_node(value)) {
        py::object now = rewritten(value);
        if (!now.is(value)) py::setattr(node, field, now);
        todo.push_back(std::move(now));
      }
    }
  }
  return tree;
}

}  // namespace wrangle
