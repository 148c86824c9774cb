// Column types across a worksheet file: CSV text loses them (codes with leading zeros come back
// as numbers, dates as text), so the file keeps each column's type beside the data and opening
// puts it back.
#include <string>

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
  if (starts_with(type, "int") || starts_with(type, "uint") || starts_with(type, "float") ||
      starts_with(type, "Int") || starts_with(type, "UInt") || starts_with(type, "Float"))
    return pd.attr("to_numeric")(texts).attr("astype")(py::str(type));
  throw std::invalid_argument("no rebuild for this type");
}

}  // namespace

py::list column_types_of(py::handle df) {
  py::list types;
  for (py::handle dtype : df.attr("dtypes")) types.append(py::str(dtype));
  return types;
}

py::object read_typed_csv(py::handle buffer, py::dict options, py::handle column_types) {
  py::object pd = py::reinterpret_borrow<py::object>(pandas_module.get());
  py::object df = pd.attr("read_csv")(buffer, **options);
  if (column_types.is_none() || !PyList_Check(column_types.ptr())) return df;
  py::list types = py::reinterpret_borrow<py::list>(column_types);
  if (py::len(types) != py::len(df.attr("columns"))) return df;  // not the frame the types were saved with
  py::list inferred = column_types_of(df);
  py::object texts_frame;  // every cell as its text, read only when a column needs it
  py::object all_rows = py::reinterpret_steal<py::object>(PySlice_New(Py_None, Py_None, Py_None));
  if (!all_rows) vmr::rethrow();
  for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(py::len(types)); ++i) {
    py::handle saved = types[i];
    if (!PyUnicode_Check(saved.ptr()) || py::str(saved).equal(inferred[i])) continue;
    if (!texts_frame) {
      buffer.attr("seek")(0);
      py::dict as_text = options;
      as_text["dtype"] = py::str("object");
      texts_frame = pd.attr("read_csv")(buffer, **as_text);
    }
    const std::string type = py::str(saved).cast<std::string>();
    vmr::guard_exception(
        [&] {
          try {
            df.attr("isetitem")(i, convert(pd, texts_frame.attr("iloc")[py::make_tuple(all_rows, i)], type));
          } catch (const std::invalid_argument&) {
            // a type this version cannot rebuild, or text that is not of it: pandas' reading stays
          }
        },
        [](py::error_already_set&) {});
  }
  return df;
}

}  // namespace sheetdesk
