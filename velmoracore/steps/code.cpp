// Custom-code helpers: comment removal and the name of the function a code text defines.
#include <vector>

#include "steps.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"

namespace steps {
namespace {

constinit vmr::Import tokenize_generate{"tokenize", "generate_tokens"};
constinit vmr::Import tokenize_comment{"tokenize", "COMMENT"};
constinit vmr::Import tokenize_error{"tokenize", "TokenError"};
constinit vmr::Import string_io{"io", "StringIO"};

// More passes than this over one code text means the search is not getting anywhere.
constexpr int kPassLimit = 1000;

bool has_char(PyObject* text, Py_UCS4 ch) {
  Py_ssize_t at = PyUnicode_FindChar(text, ch, 0, PyUnicode_GET_LENGTH(text), 1);
  if (at == -2) vmr::rethrow();
  return at >= 0;
}

// Where each line's comment begins (-1: none), by the first "#" of the line.
std::vector<Py_ssize_t> first_marks(const std::vector<py::object>& lines) {
  std::vector<Py_ssize_t> cuts;
  cuts.reserve(lines.size());
  for (const py::object& line : lines) {
    Py_ssize_t at = PyUnicode_FindChar(line.ptr(), '#', 0, PyUnicode_GET_LENGTH(line.ptr()), 1);
    if (at == -2) vmr::rethrow();
    cuts.push_back(at);
  }
  return cuts;
}

// Where each line's comment begins as the host's tokenizer reads the lines, so a "#" inside a
// quoted text (one line or a triple-quoted block) is no mark. The lines are already unindented,
// so indentation can never stop the tokenizer. It stops at an unterminated triple-quoted text
// (everything after its opening quotes is text) or an unclosed bracket at the very end; the
// comments found up to there stand.
std::vector<Py_ssize_t> comment_marks(const std::vector<py::object>& lines) {
  std::vector<Py_ssize_t> cuts(lines.size(), -1);
  py::list parts;
  for (const py::object& line : lines) parts.append(line);
  py::object joined = py::str("\n").attr("join")(parts);
  py::object readline = string_io.get()(joined).attr("readline");
  py::object tokens = tokenize_generate.get()(readline);
  py::handle comment = tokenize_comment.get();
  py::handle token_error = tokenize_error.get();  // taken now: no import may run while an error is set
  for (;;) {
    PyObject* raw = PyIter_Next(tokens.ptr());
    if (!raw) {
      if (!PyErr_Occurred()) break;
      if (PyErr_ExceptionMatches(token_error.ptr())) {
        PyErr_Clear();
        break;
      }
      if (PyErr_ExceptionMatches(PyExc_Exception) && !PyErr_ExceptionMatches(PyExc_MemoryError)) {
        // A text the tokenizer cannot read at all: every first "#" is a mark.
        PyErr_Clear();
        return first_marks(lines);
      }
      vmr::rethrow();
    }
    py::object token = py::reinterpret_steal<py::object>(raw);
    if (!equals(token.attr("type"), comment)) continue;
    py::tuple start = token.attr("start");
    Py_ssize_t row = start[0].cast<Py_ssize_t>() - 1;
    Py_ssize_t col = start[1].cast<Py_ssize_t>();
    if (row >= 0 && row < static_cast<Py_ssize_t>(cuts.size()) && cuts[row] < 0) cuts[row] = col;
  }
  return cuts;
}

py::str strip(py::handle text) { return py::str(text.attr("strip")()); }

// A main function may be called by one letter (def f(df)), which the name rule refuses.
bool is_one_letter(py::handle name) {
  if (PyUnicode_GET_LENGTH(name.ptr()) != 1) return false;
  const Py_UCS4 c = PyUnicode_READ_CHAR(name.ptr(), 0);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

py::object remove_code_comments(py::handle code) {
  py::object held = py::reinterpret_borrow<py::object>(code);
  py::list raw_lines = held.attr("splitlines")();
  std::vector<py::object> lines;
  lines.reserve(raw_lines.size());
  for (py::handle line : raw_lines) lines.push_back(line.attr("lstrip")());
  // Only a text with both a "#" and a quote can hold a "#" that is no comment.
  const bool quoted_marks =
      PyUnicode_Check(held.ptr()) && has_char(held.ptr(), '#') && (has_char(held.ptr(), '"') || has_char(held.ptr(), '\''));
  const std::vector<Py_ssize_t> cuts = quoted_marks ? comment_marks(lines) : first_marks(lines);
  py::list kept;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Py_ssize_t cut = cuts[i];
    if (cut == 0) continue;  // a comment line leaves nothing, not even its line end
    py::object line = lines[i];
    if (cut > 0) {
      PyObject* head = PyUnicode_Substring(line.ptr(), 0, cut);
      if (!head) vmr::rethrow();
      line = py::reinterpret_steal<py::object>(head);
    }
    kept.append(line);
    kept.append(py::str("\n"));
  }
  return py::str("").attr("join")(kept);
}

bool is_valid_method_name(py::handle method_name) {
  PyObject* text = method_name.ptr();
  if (!PyUnicode_Check(text)) return false;
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  if (length < 2) return false;
  const int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  for (Py_ssize_t i = 0; i < length; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!(letter || (i > 0 && digit))) return false;
  }
  return true;
}

py::object get_method_name_in_code(py::handle code, bool can_start_with_underscore) {
  py::object code_block = remove_code_comments(code);
  PyObject* block = code_block.ptr();
  const Py_ssize_t length = PyUnicode_GET_LENGTH(block);
  if (length == 0) return py::str("");
  py::str mark("def ");
  py::str bracket_mark("(");
  Py_ssize_t def_index = 0;
  Py_ssize_t bracket = -1;
  py::str one_letter("");  // the last one-letter name passed over
  for (int pass = 1;; ++pass) {
    if (pass > kPassLimit) vmr::raise(PyExc_SystemError, "Could not exit loop..");
    def_index = PyUnicode_Find(block, mark.ptr(), def_index, length, 1);
    if (def_index == -2) vmr::rethrow();
    if (def_index < 0) break;
    // The first "(" at or after the mark; the one found for an earlier mark still is it when it
    // lies at or after this one, so the text is not searched again for every candidate.
    if (bracket < def_index) {
      bracket = PyUnicode_Find(block, bracket_mark.ptr(), def_index, length, 1);
      if (bracket == -2) vmr::rethrow();
      if (bracket < 0) break;
    }
    PyObject* between = PyUnicode_Substring(block, def_index + 4, bracket);
    if (!between) vmr::rethrow();
    py::str name = strip(py::reinterpret_steal<py::object>(between));
    const bool passed_over =
        !is_valid_method_name(name) ||
        (!can_start_with_underscore && PyUnicode_GET_LENGTH(name.ptr()) > 0 && PyUnicode_READ_CHAR(name.ptr(), 0) == '_');
    if (!passed_over) return name;
    if (is_one_letter(name)) one_letter = name;
    ++def_index;
  }
  // No candidate was accepted. A one-letter name (def f(df)) is a function the code can be run
  // by; any other rejected name is not.
  return one_letter;
}

}  // namespace steps
