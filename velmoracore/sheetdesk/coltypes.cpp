// Column types across a worksheet file: CSV text loses them (codes with leading zeros come back
// as numbers, dates as text), so the file keeps each column's type beside the data and opening
// puts it back.
#include <cmath>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "sheetdesk.hpp"

namespace sheetdesk {
namespace {

bool starts_with(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// The column rebuilt from its cell texts (missing cells NaN) in the saved type.
py::object convert(py::object pd, py::object texts, const std::string& type) {
  if (type == "object") return texts;
  if (type == "bool" || type == "boolean") {
    py::dict truth;
    truth["True"] = py::bool_(true);
    truth["False"] = py::bool_(false);
    py::object mapped = texts.attr("map")(truth);
    // Only True, False (and gaps for the nullable kind) come back; anything else is not this type.
    if (vmr::truthy(mapped.attr("isna")().attr("ne")(texts.attr("isna")()).attr("any")()))
      throw std::invalid_argument("not a truth column");
    return mapped.attr("astype")(py::str(type));
  }
  if (starts_with(type, "datetime64")) {
    const bool zoned = type.find(',') != std::string::npos;
    py::object values = pd.attr("to_datetime")(texts, py::arg("format") = "ISO8601", py::arg("utc") = zoned);
    return zoned ? values.attr("dt").attr("tz_convert")(py::str(type.substr(type.find(',') + 2, type.size() - type.find(',') - 3)))
                 : values.attr("astype")(py::str(type));
  }
  if (starts_with(type, "timedelta64")) return pd.attr("to_timedelta")(texts).attr("astype")(py::str(type));
  if (type == "category" || type == "string") return texts.attr("astype")(py::str(type));
  if (type == "str") {
    // pandas' own text type from 3.0 (a pandas before it names by "str" the objects it holds texts as:
    // the texts stay objects there, their missing cells missing)
    py::object text_type = pd.attr("api").attr("types").attr("pandas_dtype")("str");
    if (text_type.equal(numpy_module.get().attr("dtype")("O"))) return py::reinterpret_borrow<py::object>(texts);
    return texts.attr("astype")(text_type);
  }
  if (starts_with(type, "int") || starts_with(type, "uint") || starts_with(type, "float") ||
      starts_with(type, "Int") || starts_with(type, "UInt") || starts_with(type, "Float"))
    return pd.attr("to_numeric")(texts).attr("astype")(py::str(type));
  throw std::invalid_argument("no rebuild for this type");
}

}  // namespace

py::list column_types_of(py::handle df) {
  py::list types;
  py::dict texts;  // a frame's columns share a few type objects: each is written out once
  for (py::handle dtype : df.attr("dtypes")) {
    PyObject* known = PyDict_GetItemWithError(texts.ptr(), dtype.ptr());
    if (!known && PyErr_Occurred()) vmr::rethrow();
    if (known) {
      types.append(py::reinterpret_borrow<py::object>(known));
      continue;
    }
    py::str text(dtype);
    texts[dtype] = text;
    types.append(text);
  }
  return types;
}

namespace {

// Columns of one saved type, rebuilt together: one conversion over all their cells (column after
// column), cut back into columns. Where converting them together could differ from converting
// each on its own, or fails, each column is converted on its own (the reference path above).
struct Group {
  std::vector<Py_ssize_t> positions;  // in the frame
  std::vector<Py_ssize_t> texts;      // in the frame of texts
};

py::list list_of(const std::vector<Py_ssize_t>& numbers) {
  py::list out;
  for (Py_ssize_t n : numbers) out.append(n);
  return out;
}

// iloc's `:` for the rows.
py::slice every_row() { return py::slice(py::none(), py::none(), py::none()); }

struct Rebuild {
  py::object pd, np, index;
  Py_ssize_t rows;
  py::list parts;  // frames whose column labels are frame positions
  py::dict single; // position -> column, for columns rebuilt on their own

  bool is_extension(py::handle values) {
    return vmr::truthy(pd.attr("api").attr("types").attr("is_extension_array_dtype")(values.attr("dtype")));
  }

  // `values` holds the cells of `positions`' columns one after the other.
  void add(py::object values, const std::vector<Py_ssize_t>& positions) {
    const auto k = static_cast<Py_ssize_t>(positions.size());
    py::list labels = list_of(positions);
    if (!is_extension(values)) {
      py::object grid = np.attr("asarray")(values).attr("reshape")(k, rows).attr("T");
      parts.append(pd.attr("DataFrame")(grid, py::arg("index") = index, py::arg("columns") = labels));
      return;
    }
    py::object array = values.attr("array");
    py::dict columns;
    for (Py_ssize_t c = 0; c < k; ++c) columns[py::int_(positions[c])] = array[py::slice(c * rows, (c + 1) * rows, 1)];
    parts.append(pd.attr("DataFrame")(columns, py::arg("index") = index));
  }

  void one_by_one(py::handle texts_frame, const Group& g, const std::string& type) {
    py::slice all_rows = every_row();
    for (std::size_t c = 0; c < g.positions.size(); ++c) {
      vmr::guard_exception(
          [&] {
            try {
              py::object column = texts_frame.attr("iloc")[py::make_tuple(all_rows, g.texts[c])];
              py::object rebuilt = convert(pd, column, type);
              single[py::int_(g.positions[c])] = rebuilt.attr("array");
            } catch (const std::invalid_argument&) {
              // a type this version cannot rebuild, or text that is not of it: pandas' reading stays
            }
          },
          [](py::error_already_set&) {});
    }
  }

  // The cells of the group, column after column, as one Series of texts.
  py::object cells_of(py::handle texts_frame, const Group& g) {
    py::object grid = texts_frame.attr("iloc")[py::make_tuple(every_row(), list_of(g.texts))];
    return pd.attr("Series")(grid.attr("to_numpy")().attr("ravel")(py::arg("order") = "F"), py::arg("dtype") = "object");
  }

  // Integers above 2**53 would not come back exact through the floating-point form that missing
  // cells give converting columns together; the columns are converted on their own then.
  bool exact_together(py::handle numbers) {
    py::object kind = numbers.attr("dtype").attr("kind");
    if (!py::str(kind).equal(py::str("f"))) return true;
    const double largest = numbers.attr("abs")().attr("max")().cast<double>();  // NaN when every cell is missing
    return std::isnan(largest) || largest < 9007199254740992.0;
  }

  // The group's columns converted together; false where the columns go one by one instead.
  bool together(py::handle texts_frame, const Group& g, const std::string& type) {
    if (type == "object") {
      py::object sub = texts_frame.attr("iloc")[py::make_tuple(every_row(), list_of(g.texts))];
      sub.attr("columns") = list_of(g.positions);
      sub.attr("index") = index;
      parts.append(sub);
      return true;
    }
    // (categories belong to each column; pandas' own text type is told from objects column by column)
    if (type == "category" || type == "str") return false;
    py::object cells = cells_of(texts_frame, g);
    if (type == "bool" || type == "boolean") {
      py::dict truth;
      truth["True"] = py::bool_(true);
      truth["False"] = py::bool_(false);
      py::object mapped = cells.attr("map")(truth);
      // A column with a cell other than True, False (and gaps for the nullable kind) is not of this type.
      py::object bad = np.attr("not_equal")(mapped.attr("isna")().attr("to_numpy")(), cells.attr("isna")().attr("to_numpy")());
      py::object bad_columns = bad.attr("reshape")(static_cast<Py_ssize_t>(g.positions.size()), rows).attr("any")(py::arg("axis") = 1);
      py::object good_columns = np.attr("logical_not")(bad_columns);
      std::vector<Py_ssize_t> good;
      for (std::size_t c = 0; c < g.positions.size(); ++c)
        if (vmr::truthy(good_columns[py::int_(c)])) good.push_back(g.positions[c]);
      if (!good.empty()) {
        // The cells of the good columns: each column's flag repeated over its rows.
        py::object keep = np.attr("repeat")(good_columns, rows);
        add(mapped.attr("iloc")[keep].attr("reset_index")(py::arg("drop") = true).attr("astype")(py::str(type)), good);
      }
      return true;
    }
    py::object values;
    if (starts_with(type, "datetime64")) {
      const bool zoned = type.find(',') != std::string::npos;
      values = pd.attr("to_datetime")(cells, py::arg("format") = "ISO8601", py::arg("utc") = zoned);
      values = zoned ? values.attr("dt").attr("tz_convert")(py::str(type.substr(type.find(',') + 2, type.size() - type.find(',') - 3)))
                     : values.attr("astype")(py::str(type));
    } else if (starts_with(type, "timedelta64")) {
      values = pd.attr("to_timedelta")(cells).attr("astype")(py::str(type));
    } else if (type == "string") {
      values = cells.attr("astype")(py::str(type));
    } else if (starts_with(type, "int") || starts_with(type, "uint") || starts_with(type, "Int") || starts_with(type, "UInt")) {
      py::object numbers = pd.attr("to_numeric")(cells);
      if (!exact_together(numbers)) return false;
      values = numbers.attr("astype")(py::str(type));
    } else if (starts_with(type, "float") || starts_with(type, "Float")) {
      values = pd.attr("to_numeric")(cells).attr("astype")(py::str(type));
    } else {
      return true;  // no rebuild for this type: pandas' reading stays
    }
    add(values, g.positions);
    return true;
  }
};

}  // namespace

py::object read_typed_csv(py::handle buffer, py::dict options, py::handle column_types) {
  py::object pd = py::reinterpret_borrow<py::object>(pandas_module.get());
  py::object df = pd.attr("read_csv")(buffer, **options);
  if (column_types.is_none() || !PyList_Check(column_types.ptr())) return df;
  py::list types = py::reinterpret_borrow<py::list>(column_types);
  const Py_ssize_t width = static_cast<Py_ssize_t>(py::len(df.attr("columns")));
  if (static_cast<Py_ssize_t>(py::len(types)) != width) return df;  // not the frame the types were saved with
  py::list inferred = column_types_of(df);
  std::map<std::string, Group> groups;
  std::vector<Py_ssize_t> changed;
  for (Py_ssize_t i = 0; i < width; ++i) {
    py::object saved = types[i];  // held: a text's own == may run code that changes the list
    if (!PyUnicode_Check(saved.ptr()) || py::str(saved).equal(inferred[i])) continue;
    Group& g = groups[py::str(saved).cast<std::string>()];
    g.positions.push_back(i);
    g.texts.push_back(static_cast<Py_ssize_t>(changed.size()));
    changed.push_back(i);
  }
  if (changed.empty()) return df;
  // Every cell of the columns to rebuild as its text, read once.
  buffer.attr("seek")(0);
  py::dict as_text = options;
  // The type itself, not its name: pandas looks a name up again for every column.
  as_text["dtype"] = numpy_module.get().attr("dtype")("O");
  py::list wanted;
  for (Py_ssize_t i : changed) wanted.append(i);
  as_text["usecols"] = wanted;
  py::object texts_frame = pd.attr("read_csv")(buffer, **as_text);
  texts_frame.attr("columns") = pd.attr("RangeIndex")(static_cast<Py_ssize_t>(changed.size()));

  Rebuild rebuild{pd, py::reinterpret_borrow<py::object>(numpy_module.get()), df.attr("index"),
                  static_cast<Py_ssize_t>(py::len(df)), py::list(), py::dict()};
  for (const auto& [type, group] : groups) {
    const bool done = vmr::guard_exception(
        [&] {
          try {
            return rebuild.together(texts_frame, group, type);
          } catch (const std::invalid_argument&) {
            return false;
          }
        },
        [](py::error_already_set&) { return false; });
    if (!done) rebuild.one_by_one(texts_frame, group, type);
  }
  if (py::len(rebuild.single) > 0)
    rebuild.parts.append(pd.attr("DataFrame")(rebuild.single, py::arg("index") = df.attr("index")));
  if (py::len(rebuild.parts) == 0) return df;  // no column could be rebuilt: pandas' reading stays
  // The frame is built once: the columns kept as pandas read them and the rebuilt ones, put back
  // in their places. (Changing a built frame column by column copies it again each time.)
  py::object labels = df.attr("columns");
  df.attr("columns") = pd.attr("RangeIndex")(width);
  py::list rebuilt_positions;
  for (py::handle part : rebuild.parts)
    for (py::handle position : part.attr("columns")) rebuilt_positions.append(position);
  py::list all_parts;
  all_parts.append(df.attr("drop")(py::arg("columns") = rebuilt_positions));
  for (py::handle part : rebuild.parts) all_parts.append(part);
  py::object whole = pd.attr("concat")(all_parts, py::arg("axis") = 1).attr("reindex")(py::arg("columns") = pd.attr("RangeIndex")(width));
  whole.attr("columns") = labels;
  return whole;
}

}  // namespace sheetdesk
