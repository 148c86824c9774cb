#include "formula_tokens.hpp"

#include <algorithm>

#include "velmoracore/support/interop/errors.hpp"

namespace wrangle {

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

// One pass that builds the result beside the text: replacing in place would move the tail of
// the text once per occurrence.
void replace_all(Text& t, const Text& from, const Text& to) {
  if (from.empty()) return;
  size_t pos = t.find(from);
  if (pos == Text::npos) return;
  Text out;
  out.reserve(t.size());
  size_t copied = 0;
  for (; pos != Text::npos; pos = t.find(from, copied)) {
    out.append(t, copied, pos - copied);
    out += to;
    copied = pos + from.size();
  }
  out.append(t, copied, Text::npos);
  t = std::move(out);
}

void remove_chars(Text& t, std::u32string_view gone) {
  std::erase_if(t, [&](char32_t c) { return gone.find(c) != std::u32string_view::npos; });
}

// The end of the quoted literal that opens at `i`: after its closing quote, or the end of the
// text when it is not closed. Three quotes open a literal that only three close; a backslash
// takes the character after it into the literal.
size_t literal_end(const Text& s, size_t i) {
  const char32_t q = s[i];
  const bool triple = i + 2 < s.size() && s[i + 1] == q && s[i + 2] == q;
  size_t j = i + (triple ? 3 : 1);
  while (j < s.size()) {
    if (s[j] == U'\\') {
      j += 2;
    } else if (s[j] != q) {
      ++j;
    } else if (!triple) {
      return j + 1;
    } else if (j + 2 < s.size() && s[j + 1] == q && s[j + 2] == q) {
      return j + 3;
    } else {
      ++j;
    }
  }
  return s.size();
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
      const size_t j = literal_end(s, i);
      tokens.push_back({Token::literal, s.substr(i, j - i)});
      i = j;
    } else if (columns && s.compare(i, kCol.size(), kCol) == 0) {
      size_t close = s.find(U']', i + kCol.size());
      if (close == Text::npos) vmr::raise(PyExc_AttributeError, "%s", unclosed);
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
