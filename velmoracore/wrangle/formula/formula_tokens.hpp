// Formula and filter texts read as tokens: plain expression text, quoted literals (triple-quoted
// ones included) and column references col[Name]. Rewriting touches plain text and column
// references only, never what a user wrote inside quotes. Every pass is linear in the text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "velmoracore/support/interop/py.hpp"

namespace wrangle {

using Text = std::u32string;

Text to_text(py::handle s);
py::str from_text(const Text& t);
Text lit(std::string_view ascii);
void replace_all(Text& t, const Text& from, const Text& to);
// Drops every character of `gone` from `t`.
void remove_chars(Text& t, std::u32string_view gone);

struct Token {
  enum Kind { plain, literal, column } kind;
  Text text;  // a column token holds the name only
};

// Splits `s`; with `columns` false, "col[" is plain text. A column reference without its "]"
// raises AttributeError with `unclosed` as its text.
std::vector<Token> split_tokens(const Text& s, bool columns = true,
                                const char* unclosed = "Formula does not have closing ] for col[");

}  // namespace wrangle
