// Custom-code helpers: comment removal and the name of the function a code text defines.
#include <vector>

#include "steps.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"

namespace steps {
namespace {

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

// The lines are read as one text, each but the last ending in a line break. A comment mark is a
// "#" outside a quoted text, read the way the package has always read code texts, whatever the
// interpreter's own tokenizer does (3.12's gives up at the first unmatched quote, earlier ones
// read past it):
// - a quote not closed on its line (nor continued by a backslash at the line's end) opens no
//   text: reading goes on right after it, so "it's # note" has its comment;
// - a text continued by a backslash at a line's end is closed on a later line, or broken there: a
//   line that neither closes it nor ends in a backslash goes with the broken text, marks and all;
// - a triple-quoted text runs to its closing quotes, or to the end: what follows an unclosed one
//   is text. A backslash escapes the next character of a line, never its line break.
// The lines are already unindented, and brackets and statement continuations change no mark.
class CommentScan {
 public:
  explicit CommentScan(const std::vector<py::object>& lines) : lines_(lines), cuts_(lines.size(), -1) {}

  std::vector<Py_ssize_t> marks() && {
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      PyObject* line = lines_[i].ptr();
      kind_ = PyUnicode_KIND(line);
      data_ = PyUnicode_DATA(line);
      length_ = PyUnicode_GET_LENGTH(line);
      break_follows_ = i + 1 < lines_.size();
      Py_ssize_t at = 0;
      if (open_ == Open::triple) {
        at = triple_end(0);
        if (at < 0) continue;
        open_ = Open::none;
      } else if (open_ == Open::continued) {
        at = continued_end();
        if (at < 0) {
          if (!(break_follows_ && length_ > 0 && read(length_ - 1) == '\\')) open_ = Open::none;
          continue;
        }
        open_ = Open::none;
      }
      cuts_[i] = mark_from(at);
    }
    return std::move(cuts_);
  }

 private:
  enum class Open { none, triple, continued };

  Py_UCS4 read(Py_ssize_t at) const { return PyUnicode_READ(kind_, data_, at); }
  bool is_quote_at(Py_ssize_t at) const { return at < length_ && read(at) == quote_; }

  // The comment mark of the rest of the line from `at` (-1: none); may leave a text open.
  Py_ssize_t mark_from(Py_ssize_t at) {
    while (at < length_) {
      const Py_UCS4 c = read(at);
      if (c == '#') return at;
      if (c == '\'' || c == '"') {
        quote_ = c;
        if (is_quote_at(at + 1) && is_quote_at(at + 2)) {
          at = triple_end(at + 3);
          if (at < 0) {
            open_ = Open::triple;
            return -1;
          }
          continue;
        }
        const Py_ssize_t end = one_line_end(at + 1);
        if (end == kContinued) {
          open_ = Open::continued;
          return -1;
        }
        at = end == kUnclosed ? at + 1 : end;
        continue;
      }
      ++at;
    }
    return -1;
  }

  // After the closing quotes of a triple-quoted text from `at`; -1 when the line does not close it.
  Py_ssize_t triple_end(Py_ssize_t at) const {
    while (at < length_) {
      const Py_UCS4 c = read(at);
      if (c == '\\') {
        if (at + 1 == length_) return -1;  // a line break is no escaped character
        at += 2;
      } else if (c == quote_ && is_quote_at(at + 1) && is_quote_at(at + 2)) {
        return at + 3;
      } else {
        ++at;
      }
    }
    return -1;
  }

  static constexpr Py_ssize_t kUnclosed = -1;
  static constexpr Py_ssize_t kContinued = -2;

  // After the closing quote of a one-line text from `at`, or kContinued (a backslash at the end
  // of a line that a line break follows), or kUnclosed.
  Py_ssize_t one_line_end(Py_ssize_t at) const {
    while (at < length_) {
      const Py_UCS4 c = read(at);
      if (c == quote_) return at + 1;
      if (c == '\\') {
        if (at + 1 == length_) return break_follows_ ? kContinued : kUnclosed;
        at += 2;
      } else {
        ++at;
      }
    }
    return kUnclosed;
  }

  // After the closing quote of a continued text on this line; -1 when the line does not close it.
  Py_ssize_t continued_end() const {
    const Py_ssize_t end = one_line_end(0);
    return end >= 0 ? end : -1;
  }

  const std::vector<py::object>& lines_;
  std::vector<Py_ssize_t> cuts_;
  Open open_ = Open::none;
  Py_UCS4 quote_ = 0;
  int kind_ = 0;
  const void* data_ = nullptr;
  Py_ssize_t length_ = 0;
  bool break_follows_ = false;
};

std::vector<Py_ssize_t> comment_marks(const std::vector<py::object>& lines) { return CommentScan(lines).marks(); }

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
