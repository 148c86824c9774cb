// How far one cell of a formula may grow, and the walk over the cells that a host operation of two
// operands brings together, so that an operation can be refused before it runs.
#pragma once

#include <cstdint>
#include <functional>

#include "velmoracore/support/interop/py.hpp"

namespace wrangle2 {

// The longest text (or other sequence) a formula builds in one cell.
inline constexpr Py_ssize_t kMaxRepeatLength = 10'000'000;
// The most characters one column's answer holds in all (on Dask a partition's, on pandas on Spark a
// batch's): each cell bounded, a column of counts still makes any total.
inline constexpr std::int64_t kMaxAnswerLength = 1'000'000'000;

// What numpy and pandas make of one operand of an element-wise operation.
enum class Operand : std::uint8_t {
  single,    // a single value: anything that is no numpy array and no pandas Series, Index or array
  objects,   // a column whose cells are host objects: object dtype, or one of pandas' text dtypes
  integers,  // a column of integers or booleans
  other,     // a column of floats, dates, ...
};
Operand operand_of(py::handle v);

// Calls `visit` with the two cells of every pair the operation brings together, each as the host
// object the operation sees (an integer cell as an int): a single value meets every cell, two
// Series meet by label, anything else by position as numpy broadcasts. Walks nothing when an
// operand is a column of floats, dates or the like (they hold no integer, fraction or sequence)
// or when the operands do not line up (the operation then raises its own error).
void for_each_cell_pair(py::handle a, py::handle b, const std::function<void(PyObject*, PyObject*)>& visit);

// Refuses (ValueError naming `formula`) an answer past kMaxAnswerLength characters in all.
[[noreturn]] void refuse_answer_length(const char* formula);

// Refuses (ValueError naming `formula`) a host multiplication of `a` and `b` that would repeat a
// text, list or other sequence past kMaxRepeatLength items in any cell, or past kMaxAnswerLength
// in all the cells of a column, for single values and for numpy and pandas columns alike;
// anything else passes untouched.
void check_repetition(py::handle a, py::handle b, const char* formula);

// Refuses (ValueError naming `formula`) a host remainder `a % b` that formats a text of more than
// kMaxRepeatLength characters by the widths and precisions of its format alone: a single text or
// bytes format takes `b` whole as its arguments, as the host's `%` does; a column of formats, or a
// format beside a column of objects, formats each pair of cells numpy and pandas bring together.
void check_formatting(py::handle a, py::handle b, const char* formula);

}  // namespace wrangle2
