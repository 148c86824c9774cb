/*
 * Cuts a text into quoted literals, col[...] references and the plain runs between them, held as
 * UTF-32 so that one index is one code point. Python strings come in through to_text and leave
 * through from_text. The split is one pass from left to right that tests for a quote first, so a
 * col[ inside quotes stays part of the literal.
 */
#include "formula_tokens.hpp"

#include <algorithm>

#include "velmoracore/support/interop/errors.hpp"

namespace wrangle {

// The PyUnicode macros check nothing, so `s` must already be a str.
Text to_text(py::handle s) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
  const int kind = PyUnicode_KIND(s.ptr());
  const void* data = PyUnicode_DATA(s.ptr());
  Text out(static_cast<size_t>(n), U'\0');
  for (Py_ssize_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = PyUnicode_READ(kind, data, i);
  return out;
}

py::str from_text(const Text& t) {
  PyObject* s = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, t.data(), static_cast<Py_ssize_t>(t.size()));
  if (!s) vmr::rethrow();
  return py::reinterpret_steal<py::str>(s);
}

Text lit(std::string_view ascii) { return Text(ascii.begin(), ascii.end()); }

void replace_all(Text& t, const Text& from, const Text& to) {
  size_t pos = 0;
  while ((pos = t.find(from, pos)) != Text::npos) {
    t.replace(pos, from.size(), to);
    // Skipping the inserted text keeps a `to` that contains `from` from matching again without
    // end.
    pos += to.size();
  }
}

std::vector<Token> split_tokens(const Text& s, bool columns, const char* unclosed) {
  static const Text kCol = lit("col[");
  std::vector<Token> tokens;
  auto plain_at_end = [&]() -> Text& {
    if (tokens.empty() || tokens.back().kind != Token::plain) tokens.push_back({Token::plain, {}});
    return tokens.back().text;
  };
  size_t i = 0;
  while (i < s.size()) {
    char32_t c = s[i];
    if (c == U'\'' || c == U'"') {
      size_t j = i + 1;
      while (j < s.size() && s[j] != c) j += (s[j] == U'\\') ? 2 : 1;
      // An unclosed literal runs to the end of the text.
      j = std::min(j + 1, s.size());
      tokens.push_back({Token::literal, s.substr(i, j - i)});
      i = j;
    } else if (columns && s.compare(i, kCol.size(), kCol) == 0) {
      size_t close = s.find(U']', i + kCol.size());
      if (close == Text::npos) vmr::raise(PyExc_AttributeError, "%s", unclosed);
      // For "col[ab]" at i = 0, close is 6 and the name is the 2 characters from 4.
      tokens.push_back({Token::column, s.substr(i + kCol.size(), close - i - kCol.size())});
      i = close + 1;
    } else {
      plain_at_end().push_back(c);
      ++i;
    }
  }
  return tokens;
}

}  // namespace wrangle
