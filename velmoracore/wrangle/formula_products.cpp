// Products in a formula are made by the formula library's MULTIPLY, which refuses to repeat a text
// or list past the bound of one cell: the screen can bound only products of literals, and a count
// built by a function or read from a column reaches the host's `*` unchecked otherwise.
#include <vector>

#include "formula.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"

namespace wrangle {
namespace {

constinit vmr::Import ast_parse{"ast", "parse"};
constinit vmr::Import ast_node{"ast", "AST"};
constinit vmr::Import ast_binop{"ast", "BinOp"};
constinit vmr::Import ast_mult{"ast", "Mult"};
constinit vmr::Import ast_unaryop{"ast", "UnaryOp"};
constinit vmr::Import ast_constant{"ast", "Constant"};
constinit vmr::Import ast_call{"ast", "Call"};
constinit vmr::Import ast_attribute{"ast", "Attribute"};
constinit vmr::Import ast_name{"ast", "Name"};
constinit vmr::Import ast_load{"ast", "Load"};
constinit vmr::Import ast_copy_location{"ast", "copy_location"};

bool exactly(py::handle v, vmr::Import& type) { return Py_TYPE(v.ptr()) == reinterpret_cast<PyTypeObject*>(type.ptr()); }

bool is_node(py::handle v) {
  const int r = PyObject_IsInstance(v.ptr(), ast_node.ptr());
  if (r < 0) vmr::rethrow();
  return r != 0;
}

// The value of a number literal, or nothing.
py::object literal_number(py::handle n) {
  if (!exactly(n, ast_constant)) return py::object();
  py::object v = n.attr("value");
  return PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()) || PyComplex_Check(v.ptr()) ? v : py::object();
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

// A product that may repeat a text or list: not of number literals alone (the screen bounds those
// and the compiler folds them), and with no float or complex literal operand (nothing is repeated
// by one).
bool may_repeat(py::handle n) {
  if (!exactly(n, ast_binop) || !exactly(n.attr("op"), ast_mult)) return false;
  if (literal_arithmetic(n.attr("left")) && literal_arithmetic(n.attr("right"))) return false;
  for (const py::object& v : {literal_number(n.attr("left")), literal_number(n.attr("right"))})
    if (v && !PyLong_Check(v.ptr())) return false;
  return true;
}

// WrangleC2.vmr_multiply(left, right) in the product's place.
py::object multiply_call(py::handle product) {
  py::handle copy_location = ast_copy_location.get();
  py::object load = ast_load.get()();
  py::object owner = copy_location(ast_name.get()(py::arg("id") = "WrangleC2", py::arg("ctx") = load), product);
  py::object method = copy_location(
      ast_attribute.get()(py::arg("value") = owner, py::arg("attr") = "vmr_multiply", py::arg("ctx") = load), product);
  py::list args;
  args.append(product.attr("left"));
  args.append(product.attr("right"));
  return copy_location(ast_call.get()(py::arg("func") = method, py::arg("args") = args, py::arg("keywords") = py::list()),
                       product);
}

// The node that stands in a node's place: a product that may repeat becomes a call, anything else
// stays.
py::object rewritten(py::object node) { return may_repeat(node) ? multiply_call(node) : node; }

}  // namespace

py::object bounded_products_tree(py::handle statement) {
  py::dict options;
  options["filename"] = "<formula>";
  options["mode"] = "eval";
  py::object tree = ast_parse.get()(statement, **options);
  // Walked with a list of its own: a long chain of products nests as deep as it is long.
  std::vector<py::object> todo{tree};
  while (!todo.empty()) {
    py::object node = std::move(todo.back());
    todo.pop_back();
    for (py::handle field : py::tuple(node.attr("_fields"))) {
      py::object value = py::getattr(node, field, py::none());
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
