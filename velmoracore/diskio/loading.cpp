// Diskio's constructor and CSV loading: whole files, their top rows, folders of part files, and
// the bottom and random samplers that read only the bytes their sample needs.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>

#include <fcntl.h>

#include "diskio.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/gil.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/typed.hpp"

namespace diskio {
namespace {

constinit vmr::Import string_io{"io", "StringIO"};
constinit vmr::Import codecs_lookup{"codecs", "lookup"};
constinit vmr::Import preferred_encoding{"locale", "getpreferredencoding"};
constinit vmr::Import parser_error{"pandas", "errors.ParserError"};

long long frame_rows(py::handle df) { return py::len(df); }

constexpr long long kDefaultRows = 1000;        // samples and estimate of a load told nothing
constexpr double kMinGrowthBytes = 64 * 1024;  // least growth of a sample read that came back short

// ---- constructor ------------------------------------------------------------------------------

py::object make_logger() {
  // basecfg's process-wide log manager, looked up at each construction so that it can be replaced.
  return vmr::live_attr("velmoracore.basecfg", "log_manager_glbl").attr("get_logger")();
}

py::object version_tuple(py::object v) {
  py::list pieces = v.attr("split")(".");
  py::tuple out(pieces.size());
  py::handle int_type = reinterpret_cast<PyObject*>(&PyLong_Type);
  for (size_t i = 0; i < pieces.size(); ++i) out[i] = int_type(pieces[i]);
  return out;
}

void init(py::handle self) {
  self.attr("logger") = make_logger();
  py::object installed = version_tuple(py::str(pandas().attr("__version__")));
  py::object threshold = version_tuple(py::str("1.3.0"));
  int lt = PyObject_RichCompareBool(installed.ptr(), threshold.ptr(), Py_LT);
  if (lt < 0) vmr::rethrow();
  py::dict bad;
  if (lt) {
    bad["error_bad_lines"] = false;
    bad["warn_bad_lines"] = false;
  } else {
    bad["on_bad_lines"] = "skip";
  }
  self.attr("bad_lines_param") = bad;
}

// ---- helpers ----------------------------------------------------------------------------------

void add_bad_lines(py::handle self, py::dict& kw) {
  py::dict bad = self.attr("bad_lines_param");
  for (auto item : bad) kw[item.first] = item.second;
}

}  // namespace

long long count_arg(py::handle value, const char* name) {
  if (!PyIndex_Check(value.ptr()))
    vmr::raise(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name, "int",
               Py_TYPE(value.ptr())->tp_name);
  PyObject* index = PyNumber_Index(value.ptr());
  if (!index) vmr::rethrow();
  py::object whole = py::reinterpret_steal<py::object>(index);
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
  if (n == -1 && !overflow && PyErr_Occurred()) vmr::rethrow();
  if (overflow || n < 0 || n > kMaxRowCount)
    vmr::raise(PyExc_ValueError, "Argument '%.200s' must be a whole number from 0 to %lld, not %R", name, kMaxRowCount,
               value.ptr());
  return n;
}

namespace {

// One attempt of a read of the opened `file` with `engine`: the file from its start again, and the
// options `base` with the engine and the instance's bad-lines options.
py::dict attempt_options(py::handle self, py::handle file, py::dict base, const char* engine) {
  file.attr("seek")(0);
  py::dict kw = py::reinterpret_steal<py::dict>(PyDict_Copy(base.ptr()));
  kw["engine"] = engine;
  add_bad_lines(self, kw);
  return kw;
}

// pandas reads a header alone (nrows 0) in time that grows with the square of its fields, and a
// header with one row in time that grows with them: from this many fields on, a header with rows
// after it is read with its first row, which is then left out.
constexpr long long kHeaderAloneFields = 1024;

bool reads_header_alone(const py::dict& extra) {
  if (!extra.contains("nrows")) return false;
  py::object n = extra["nrows"];
  return PyLong_CheckExact(n.ptr()) && PyLong_AsLongLong(n.ptr()) == 0;
}

// The header of `file` read with its first row: pandas' answer for the header alone (every column
// of objects, no rows) where the columns are the first line's fields and the rows are numbered;
// None where the first row made pandas take a column for the index, and where the c engine fails.
py::object header_by_first_row(py::handle file, py::dict extra, const scan::FirstLine& line) {
  py::dict kw = py::reinterpret_steal<py::dict>(PyDict_Copy(extra.ptr()));
  kw["nrows"] = 1;
  kw["engine"] = "c";
  kw["on_bad_lines"] = "skip";  // the row is left out whatever it holds
  return vmr::guard_exception(
      [&]() -> py::object {
        file.attr("seek")(0);
        py::object df = call(pandas().attr("read_csv"), py::make_tuple(file), kw);
        if (static_cast<long long>(py::len(df.attr("columns"))) != line.fields ||
            !vmr::is_instance(df.attr("index"), pandas().attr("RangeIndex")))
          return py::none();
        return df.attr("iloc")[py::slice(0, 0, 1)].attr("astype")("object");
      },
      [](py::error_already_set&) -> py::object { return py::none(); });
}

bool skips_bad_lines(const py::dict& kw) {
  if (!kw.contains("on_bad_lines")) return false;
  py::object v = kw["on_bad_lines"];
  return PyUnicode_Check(v.ptr()) && v.equal(py::str("skip"));
}

// Whether the encoding writes line feed and carriage return with their ASCII bytes (in one code
// unit of them, as UTF-16 and UTF-32 do), so that counting those bytes counts line ends.
bool line_ends_are_ascii(py::handle encoding) {
  return vmr::guard_exception(
      [&] {
        py::object name = encoding.is_none() ? py::object(py::str("utf-8")) : py::reinterpret_borrow<py::object>(encoding);
        py::object info = codecs_lookup.get()(name);
        py::bytes lf = py::bytes(info.attr("encode")(py::str("\n"))[py::int_(0)]);
        py::bytes cr = py::bytes(info.attr("encode")(py::str("\r"))[py::int_(0)]);
        return std::string(lf).find('\n') != std::string::npos && std::string(cr).find('\r') != std::string::npos;
      },
      [](py::error_already_set&) { return false; });
}

// The rows a read of the c engine that skips malformed lines left out of `file`. pandas' count of
// them (its "warn" mode) costs time that grows with their square; so the lines that hold anything
// are counted first, in one byte pass, and where they leave room for a dropped row the records are
// counted by a second read that keeps every line (with `usecols`, the reader drops none).
long long dropped_by_c_reader(py::handle read_csv, py::handle file, const py::dict& kw, const std::string& where,
                              long long rows) {
  py::object encoding = kw.contains("encoding") ? py::object(kw["encoding"]) : py::object(py::none());
  if (py::object(kw["compression"]).is_none() && line_ends_are_ascii(encoding)) {
    const int fd = py::int_(file.attr("fileno")()).cast<int>();
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) vmr::raise(PyExc_OSError, "Could not duplicate a file descriptor");
    long long lines = 0;
    try {
      lines = vmr::without_lock([&] {
        scan::File scanned(copy, where);
        return scan::count_content_lines(scanned);
      });
    } catch (const scan::OsError& e) {
      raise_os_error(e, py::str(where));
    }
    if (lines - 1 <= rows) return 0;  // the header's line, and a row for every other
  }
  return vmr::guard_exception(
      [&]() -> long long {
        py::dict all = py::reinterpret_steal<py::dict>(PyDict_Copy(kw.ptr()));
        py::list first;
        first.append(0);
        all["usecols"] = first;
        all["na_filter"] = false;
        file.attr("seek")(0);
        const long long records = py::len(call(read_csv, py::make_tuple(file), all));
        return records > rows ? records - rows : 0;
      },
      [](py::error_already_set&) -> long long { return 0; });  // a file of no column: nothing to count
}

}  // namespace

// read_csv with engine "c", then, after any ordinary failure, engine "python".
py::object read_both_engines(py::handle self, py::handle path, py::dict extra) {
  py::object read_csv = pandas().attr("read_csv");
  scan::FirstLine line;
  py::object file = open_for_reader(path, extra, &line);
  return closing(file, [&] {
    if (line.fields >= kHeaderAloneFields && line.rows_follow && reads_header_alone(extra)) {
      py::object header = header_by_first_row(file, extra, line);
      if (!header.is_none()) return header;
    }
    auto attempt = [&](const char* engine) {
      py::dict kw = attempt_options(self, file, extra, engine);
      if (std::string_view(engine) != "c" || !skips_bad_lines(kw) || kw.contains("nrows"))
        return counted_read(self, read_csv, py::make_tuple(file), kw, path);
      py::object df = call(read_csv, py::make_tuple(file), kw);
      log_dropped_rows(self, dropped_by_c_reader(read_csv, file, kw, fs_path(path), frame_rows(df)), path);
      return df;
    };
    return vmr::guard_exception([&] { return attempt("c"); },
                                [&](py::error_already_set&) { return attempt("python"); });
  });
}

namespace {

py::str normalise_sampling(py::handle sampling) {
  if (sampling.is_none() || !truthy(sampling)) return py::str("all");
  return sampling.attr("lower")();
}

[[noreturn]] void unknown_sampling(py::handle name) {
  PyErr_Format(PyExc_AttributeError, "Unknown sampling technique %U", py::str(name).ptr());
  throw py::error_already_set();
}

// How the line cutter reads an encoding: its code unit, and the codec that decodes text taken
// from the middle of the file. Empty when the encoding cannot be cut safely byte-wise.
struct Cutting {
  scan::Unit unit;
  py::str codec;
  py::str head_codec;
};

std::optional<Cutting> cutting_for(py::handle encoding, const std::string& path) {
  py::object enc = encoding.is_none() ? py::object(preferred_encoding.get()(false)) : py::reinterpret_borrow<py::object>(encoding);
  py::object info = codecs_lookup.get()(enc);
  std::string name = py::str(info.attr("name"));
  Cutting c{{}, py::str(name), py::str(enc)};
  auto bom_big_endian = [&](int width) {
    std::string head;
    try {
      head = scan::File(path).read_at(0, 4);
    } catch (const scan::OsError& e) {
      raise_os_error(e, py::str(path));
    }
    if (width == 2) return head.size() >= 2 && head[0] == '\xFE' && head[1] == '\xFF';
    return head.size() >= 4 && head.compare(0, 4, std::string("\0\0\xFE\xFF", 4)) == 0;
  };
  if (name == "utf-16" || name == "utf-32") {
    int width = name == "utf-16" ? 2 : 4;
    c.unit = {width, bom_big_endian(width)};
    c.codec = py::str(name + (c.unit.big_endian ? "-be" : "-le"));
    return c;
  }
  if (name == "utf-16-le" || name == "utf-16-be" || name == "utf-32-le" || name == "utf-32-be") {
    c.unit = {name.compare(4, 2, "16") == 0 ? 2 : 4, name.back() == 'e' && name[name.size() - 2] == 'b'};
    return c;
  }
  if (name == "utf-7" || name.rfind("iso2022", 0) == 0 || name == "hz") return std::nullopt;  // stateful
  if (name == "utf-8-sig") {
    c.codec = py::str("utf-8");
    return c;
  }
  py::object encoded = info.attr("encode")(py::str("\n\r,\""));
  if (py::bytes(encoded[py::int_(0)]).equal(py::bytes("\n\r,\""))) return c;
  return std::nullopt;
}

py::str decode(const std::string& data, py::handle codec) {
  PyObject* s = PyUnicode_Decode(data.data(), static_cast<Py_ssize_t>(data.size()), py::str(codec).cast<std::string>().c_str(),
                                 "replace");
  if (!s) vmr::rethrow();
  return py::reinterpret_steal<py::str>(s);
}

std::string checked_path(py::handle path) {
  std::string p = fs_path(path);
  try {
    scan::File probe(p);  // fails as opening the file would
  } catch (const scan::OsError& e) {
    raise_os_error(e, path);
  }
  return p;
}

double divide(double a, double b) {
  if (b == 0) vmr::raise(PyExc_ZeroDivisionError, "division by zero");
  return a / b;
}

// The caller's row estimate: 0 (unknown) for None, else a number of rows as count_arg takes it;
// a float is taken as it is (not whole, too), as the samplers' arithmetic is in floating point.
double estimate_arg(py::handle value) {
  static constexpr const char* name = "estimated_row_count";
  if (value.is_none()) return 0;
  PyNumberMethods* as_number = Py_TYPE(value.ptr())->tp_as_number;
  if (PyIndex_Check(value.ptr()) || !as_number || !as_number->nb_float)
    return static_cast<double>(count_arg(value, name));  // refuses what is no number
  double d = PyFloat_AsDouble(value.ptr());
  if (d == -1.0 && PyErr_Occurred()) vmr::rethrow();
  if (!(d >= 0 && d <= static_cast<double>(kMaxRowCount)))
    vmr::raise(PyExc_ValueError, "Argument '%.200s' must be a number of rows from 0 to %lld, not %R", name,
               kMaxRowCount, value.ptr());
  return d;
}

// The row estimate of the file's read statistics; a file of a kind they give no estimate for is
// taken to hold as many rows as a load assumes when it is told nothing.
double stats_estimate(py::handle self, py::handle file_name) {
  py::object rows = get_file_read_stats(self, py::reinterpret_borrow<py::object>(file_name)).attr("estimated_rows");
  if (rows.is_none()) return kDefaultRows;
  double d = PyFloat_AsDouble(rows.ptr());
  if (d == -1.0 && PyErr_Occurred()) vmr::rethrow();
  return d;
}

// A double count of bytes, capped at `cap` before it becomes an integer.
long long capped_bytes(double bytes, long long cap) {
  return bytes >= static_cast<double>(cap) ? cap : static_cast<long long>(bytes);
}

// The header's columns and no rows.
py::object header_only(py::handle self, py::handle file_path, py::handle encoding) {
  py::dict extra;
  extra["nrows"] = 0;
  extra["encoding"] = encoding;
  return read_both_engines(self, file_path, extra);
}

// Parses sampled text (the header's part decoded with the codec that knows the file's start).
py::object parse_sample(py::handle self, py::handle file_name, const std::string& head, const std::string& rest,
                        const Cutting& cut, py::dict kw, bool show_parser_warnings) {
  py::str text = py::str(decode(head, cut.head_codec)) + py::str(decode(rest, cut.codec));
  py::object buffer = string_io.get()(text);
  kw["sep"] = ",";
  py::object df = counted_read(self, pandas().attr("read_table"), py::make_tuple(buffer), kw, file_name,
                               show_parser_warnings);
  buffer.attr("close")();
  return df;
}

// The parse of sampled text, or None when it fails on text cut from the middle of the file: where
// a cut fell inside a quoted field is found by looking, and a longer read settles it. A parse of
// the whole file fails as it fails.
template <class Parse>
py::object parse_cut(bool whole, Parse&& parse) {
  try {
    return parse();
  } catch (py::error_already_set& e) {
    if (whole || !e.matches(parser_error.get())) throw;
    return py::none();
  }
}

// How far a sample read that came back short reaches next: at least twice as far (so the reads
// end), and as far as the rows read so far say the missing ones take.
double next_reach(long long reach, double per_row_bytes, long long rows_wanted) {
  return std::max({2.0 * static_cast<double>(reach), static_cast<double>(reach) + kMinGrowthBytes,
                   1.1 * static_cast<double>(rows_wanted) * per_row_bytes});
}

long long file_size_of(const std::string& path, py::handle file_name) {
  try {
    return scan::File(path).size();
  } catch (const scan::OsError& e) {
    raise_os_error(e, file_name);
  }
}

// ---- bottom -----------------------------------------------------------------------------------

py::object bottom_rows(py::handle self, py::object file_name, py::object encoding, long long samples,
                       double given_estimate) {
  std::string path = checked_path(file_name);
  const double estimate = given_estimate > 0 ? given_estimate : stats_estimate(self, file_name);
  std::optional<Cutting> cut = cutting_for(encoding, path);
  py::object df;
  if (!cut) {
    // No safe byte-wise cut for this encoding: the whole file is parsed instead.
    py::dict kw;
    kw["encoding"] = encoding;
    kw["on_bad_lines"] = "warn";
    py::object file = open_for_reader(file_name, kw);
    df = closing(file, [&] { return counted_read(self, pandas().attr("read_csv"), py::make_tuple(file), kw, file_name, true); });
  } else {
    const long long size = file_size_of(path, file_name);
    const double bytes_per_row = divide(static_cast<double>(size), estimate);
    long long delta = capped_bytes(std::nearbyint(1.05 * static_cast<double>(samples) * bytes_per_row), size);
    for (;;) {
      scan::Tail tail = on_disk(file_name, [&] { return scan::read_tail(path, cut->unit, delta); });
      py::dict kw;
      kw["on_bad_lines"] = "warn";  // skips malformed lines with a warning, as the older option did
      df = parse_cut(tail.whole, [&] { return parse_sample(self, file_name, tail.header, tail.body, *cut, kw, true); });
      const long long rows = df.is_none() ? 0 : frame_rows(df);
      // One row more than asked, unless the whole file was read: the first row of a tail is the
      // one whose start was found by looking, and it is the one left out.
      if (samples == 0 || rows > samples || tail.whole) break;
      const double per_row = rows > 0 ? static_cast<double>(tail.body.size()) / static_cast<double>(rows) : 0;
      delta = capped_bytes(next_reach(delta, per_row, samples + 1), size);
    }
  }
  if (frame_rows(df) > samples) df = df.attr("tail")(samples).attr("reset_index")(py::arg("drop") = true);
  return df;
}

py::object load_bottom(py::handle self, py::object file_name, py::object encoding, py::object samples,
                       py::object estimated_row_count) {
  const long long wanted = count_arg(samples, "samples");
  return bottom_rows(self, file_name, encoding, wanted, estimate_arg(estimated_row_count));
}

// ---- random -----------------------------------------------------------------------------------

// The number of equally spaced chunks: the estimate's share of the sample, each chunk spanning at
// least ten average rows and supplying at least ten rows of the sample.
long long chunk_count(double est, double size, double bytes_per_row, long long samples) {
  const double by_share = divide(est, static_cast<double>(samples));
  long long chunks = by_share >= static_cast<double>(kMaxRowCount) ? kMaxRowCount : static_cast<long long>(by_share);
  if (chunks == 0) chunks = 1;
  auto too_narrow = [&](long long c) { return 10 * bytes_per_row > size / static_cast<double>(c); };
  if (chunks > 1 && too_narrow(chunks)) {
    // The largest count whose chunks are wide enough, found directly rather than one by one.
    const double widest = size / (10 * bytes_per_row);
    long long c = widest < 1 ? 1 : static_cast<long long>(std::min(widest, static_cast<double>(chunks)));
    while (c > 1 && too_narrow(c)) --c;
    while (c + 1 < chunks && !too_narrow(c + 1)) ++c;
    chunks = c;
  }
  if (10 * chunks > samples) {
    chunks = samples / 10;
    if (chunks == 0) chunks = 1;
  }
  return chunks;
}

py::object random_chunked(py::handle self, py::handle file_name, py::handle encoding, long long samples,
                          double& estimate) {
  if (estimate <= 0) estimate = stats_estimate(self, file_name);
  std::string path = checked_path(file_name);
  std::optional<Cutting> cut = cutting_for(encoding, path);
  if (!cut) vmr::raise(PyExc_NotImplementedError, "no byte-wise cut for this encoding");
  const long long size_ll = file_size_of(path, file_name);
  const double size = static_cast<double>(size_ll);
  const double bytes_per_row = divide(size, estimate);
  long long chunks = chunk_count(estimate, size, bytes_per_row, samples);
  const double per_chunk = static_cast<double>(samples) / static_cast<double>(chunks);
  const double rows = samples < 50000 ? std::ceil(per_chunk * 1.3)
                      : samples < 100000 ? std::ceil(per_chunk * 1.2)
                                         : std::trunc(per_chunk * 1.05);
  long long spacing = static_cast<long long>(size / static_cast<double>(chunks));
  long long to_read = capped_bytes(rows * bytes_per_row, spacing);
  py::object df;
  for (;;) {
    scan::Chunks got =
        on_disk(file_name, [&] { return scan::read_chunks(path, cut->unit, chunks, spacing, to_read); });
    py::dict kw;
    add_bad_lines(self, kw);
    const bool whole = chunks == 1 && to_read >= size_ll;
    df = parse_cut(whole, [&] { return parse_sample(self, file_name, got.first, got.rest, *cut, kw, false); });
    if (whole || (!df.is_none() && frame_rows(df) >= samples)) break;
    // Too few rows: longer reads at the same places, and once they meet, one read of the file.
    if (to_read >= spacing) {
      chunks = 1;
      spacing = to_read = size_ll;
    } else {
      to_read = capped_bytes(next_reach(to_read, 0, 0), spacing);
    }
  }
  if (frame_rows(df) > samples)
    df = df.attr("sample")(py::arg("n") = samples).attr("reset_index")(py::arg("drop") = true);
  return df;
}

py::object load_random(py::handle self, py::object file_name, py::object encoding, py::object samples_obj,
                       py::object estimated_row_count) {
  const long long samples = count_arg(samples_obj, "samples");
  double estimate = estimate_arg(estimated_row_count);
  refuse_irregular(file_name);
  if (samples == 0) return header_only(self, file_name, encoding);
  return vmr::guard_exception(
      [&] { return random_chunked(self, file_name, encoding, samples, estimate); },
      [&](py::error_already_set&) -> py::object {
        if (truthy(bedrock_const("DEBUG"))) throw;
        long long every = static_cast<long long>(divide(estimate, static_cast<double>(samples)));
        if (every == 0) every = 1;
        py::object df;
        for (;;) {
          py::dict extra;
          extra["skiprows"] = py::cpp_function([every](long long x) { return x % every != 0; });
          extra["encoding"] = encoding;
          df = read_both_engines(self, file_name, extra);
          const long long rows = frame_rows(df);
          if (rows >= samples || every == 1) break;
          // The estimate was too high: the rows found say how many the file holds, and a step
          // that many rows over the sample keeps at least the sample.
          const double found = static_cast<double>(rows) * static_cast<double>(every);
          every = std::max(1LL, std::min(every - 1, static_cast<long long>(found / static_cast<double>(samples))));
        }
        if (frame_rows(df) > samples)
          df = df.attr("sample")(py::arg("n") = samples).attr("reset_index")(py::arg("drop") = true);
        return df;
      });
}

// ---- one file, folders ------------------------------------------------------------------------

py::object load_csv_file(py::handle self, py::object file_path, py::object encoding, py::object sampling,
                         py::object samples, py::object estimated_row_count) {
  py::str technique = normalise_sampling(sampling);
  if (samples.is_none()) samples = py::int_(kDefaultRows);
  if (estimated_row_count.is_none()) estimated_row_count = py::int_(kDefaultRows);
  const long long wanted = count_arg(samples, "samples");
  estimate_arg(estimated_row_count);
  refuse_irregular(file_path);
  std::string t = technique;
  if (t == "all") {
    py::dict extra;
    extra["encoding"] = encoding;
    return read_both_engines(self, file_path, extra);
  }
  if (t == "top") {
    if (wanted == 0) return header_only(self, file_path, encoding);
    py::object read_csv = pandas().attr("read_csv");
    bool counting = false;
    py::dict options;
    options["encoding"] = encoding;
    py::object file = open_for_reader(file_path, options);
    return closing(file, [&] {
      auto open = [&](const char* engine) {
        py::dict kw = attempt_options(self, file, options, engine);
        kw["chunksize"] = samples;
        if (kw.contains("on_bad_lines") && py::str(kw["on_bad_lines"]).equal(py::str("skip"))) {
          kw["on_bad_lines"] = "warn";
          counting = true;
        }
        return call(read_csv, py::make_tuple(file), kw);
      };
      py::object reader = vmr::guard_exception([&] { return open("c"); },
                                               [&](py::error_already_set&) { return open("python"); });
      py::dict none;
      py::object chunk = closing(reader, [&] {
        return counted_read(self, reader.attr("get_chunk"), py::make_tuple(samples), none, file_path, false, counting);
      });
      return pandas().attr("DataFrame")(chunk);
    });
  }
  if (t == "bottom") return load_bottom(self, file_path, encoding, samples, estimated_row_count);
  if (t == "random") return load_random(self, file_path, encoding, samples, estimated_row_count);
  unknown_sampling(technique);
}

bool is_csv_or_part(py::handle path) {
  py::object ext = vmr::live_attr("velmoracore.util", "ObjectMetaTextUtil").attr("get_extension")(path);
  return ext.equal(py::str(".csv")) || ext.equal(py::str(".part"));
}

bool hidden_name(py::handle path) {
  py::object name = vmr::live_attr("os.path", "basename")(path);
  return truthy(name.attr("startswith")("."));
}

py::object detect_encoding_from_path(py::handle self, py::object file_path) {
  refuse_irregular(file_path);
  if (is_regular_file(file_path)) return file_read_stats(self, file_path).attr("encoding");
  py::list listing = get_file_status(file_path, py::bool_(true), py::bool_(true), py::bool_(false), py::bool_(false));
  // The encoding of a folder is that of its largest CSV or part file (first in listing order
  // among equals); hidden files and files of other kinds say nothing about the parts.
  py::object best, missing;
  long long best_size = -2;
  for (py::handle status : listing) {
    py::object p = status.attr("file_path");
    long long size = py::int_(status.attr("file_size")).cast<long long>();
    if (size < 0 && !missing) missing = p;
    if (hidden_name(p) || !is_csv_or_part(p)) continue;
    if (size > best_size) {
      best_size = size;
      best = p;
    }
  }
  if (best) return file_read_stats(self, best).attr("encoding");
  if (missing) return file_read_stats(self, missing).attr("encoding");  // reports the missing path
  if (py::len(listing) == 0)
    vmr::raise(PyExc_ValueError, "No file to detect the encoding from in %U", py::str(file_path).ptr());
  return py::str("utf-8");
}

// The read statistics' mark of a file that holds binary data; no codec has that name.
constexpr const char* kBinaryMark = "?";

// A decode error of a CSV load gets a note that names its cause and what to pass instead: a
// file that holds binary data is no CSV file at all; text in another encoding needs that
// encoding named, or detected. The error itself (kind, message) passes on unchanged.
void note_decode_error(py::error_already_set& e, py::handle file_path, py::handle encoding) {
  py::object err = e.value();
  py::object sample = py::getattr(err, "object", py::none());
  bool binary = false;
  if (PyBytes_Check(sample.ptr())) {
    const auto* data = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(sample.ptr()));
    std::size_t n = static_cast<std::size_t>(PyBytes_GET_SIZE(sample.ptr()));
    binary = vmr::without_lock_if(static_cast<Py_ssize_t>(n), [&] { return scan::has_binary_byte(data, n); });
  }
  py::str path = py::str(file_path);
  py::str enc = vmr::text_form(encoding);
  PyObject* note = binary ? binary_data_text(path).release().ptr()
                          : PyUnicode_FromFormat("%U is not %U text: pass its encoding (encoding=\"latin-1\", for "
                                                 "example), or encoding=None to have it detected",
                                                 path.ptr(), enc.ptr());
  if (!note) vmr::rethrow();
  err.attr("add_note")(py::reinterpret_steal<py::object>(note));
}

py::object load_csv_detected(py::handle self, py::object file_path, py::object encoding, py::object sampling,
                             py::object samples, py::object estimated_row_count);

// How much of a file's start shows that it is UTF-16 or UTF-32 text.
constexpr std::size_t kWideTextSniffBytes = 4096;

// Whether the start of a file reads as UTF-16 or UTF-32 text: a byte-order mark of either, or code
// units whose low byte is never 0 while their other bytes are 0 in at least half of them (text
// mostly of Latin letters, digits and separators; what else is wide text is left to a mark).
bool looks_wide_unicode(const std::string& head) {
  auto starts = [&](const char* mark, std::size_t n) { return head.size() >= n && head.compare(0, n, mark, n) == 0; };
  if (starts("\xFF\xFE", 2) || starts("\xFE\xFF", 2) || starts("\0\0\xFE\xFF", 4)) return true;
  for (const std::size_t width : {std::size_t{2}, std::size_t{4}}) {
    const std::size_t units = head.size() / width;
    if (units < 4) continue;
    for (const bool big_endian : {false, true}) {
      std::size_t high_zero = 0;
      bool low_zero = false;
      for (std::size_t u = 0; u < units && !low_zero; ++u) {
        const char* unit = head.data() + u * width;
        low_zero = unit[big_endian ? width - 1 : 0] == '\0';
        bool rest_zero = true;
        for (std::size_t b = 0; b < width; ++b)
          if (b != (big_endian ? width - 1 : 0) && unit[b] != '\0') rest_zero = false;
        high_zero += rest_zero;
      }
      if (!low_zero && 2 * high_zero >= units) return true;
    }
  }
  return false;
}

// The detected encoding of a file of UTF-16 or UTF-32 text that the caller named a byte encoding
// for (such as the default UTF-8), None otherwise. Read so, its NUL bytes make a frame of nothing
// but missing values under a lost header, or a decode error that calls the text binary; a text in
// a byte encoding holds no NUL byte, so only a file whose start holds one is detected at all.
py::object wide_text_encoding(py::handle self, py::handle file_path, py::handle encoding, bool& nul_bytes) {
  nul_bytes = false;
  if (!is_regular_file(file_path)) return py::none();
  const bool byte_encoding = vmr::guard_exception(
      [&] {
        py::object encoded = codecs_lookup.get()(encoding).attr("encode")(py::str("\n\r,\""));
        return py::bytes(encoded[py::int_(0)]).equal(py::bytes("\n\r,\""));
      },
      [](py::error_already_set&) { return false; });  // the read names an unknown codec itself
  if (!byte_encoding) return py::none();
  const std::string where = fs_path(file_path);
  std::string head;
  try {
    head = vmr::without_lock([&] { return scan::File(where).read_at(0, kWideTextSniffBytes); });
  } catch (const scan::OsError& e) {
    raise_os_error(e, file_path);
  }
  if (head.find('\0') == std::string::npos) return py::none();
  nul_bytes = true;
  if (!looks_wide_unicode(head)) return py::none();
  py::object detected = vmr::guard_exception(
      [&] { return detect_encoding_from_path(self, py::reinterpret_borrow<py::object>(file_path)); },
      [](py::error_already_set&) { return py::object(py::none()); });
  if (!PyUnicode_Check(detected.ptr())) return py::none();
  const std::string name = vmr::guard_exception(
      [&] { return std::string(py::str(codecs_lookup.get()(detected).attr("name"))); },
      [](py::error_already_set&) { return std::string(); });
  if (name.rfind("utf-16", 0) != 0 && name.rfind("utf-32", 0) != 0) return py::none();
  return detected;
}

// A file whose start holds NUL bytes, read in a byte encoding as nothing but missing values, was
// not read: it is refused rather than handed on as a frame of its own.
void refuse_nothing_but_missing(py::handle df, py::handle file_path, py::handle encoding) {
  if (frame_rows(df) == 0 || py::len(df.attr("columns")) == 0) return;
  if (!truthy(df.attr("isna")().attr("to_numpy")().attr("all")())) return;
  vmr::raise(PyExc_ValueError,
             "%U read as %U text is nothing but missing values: it holds NUL bytes, which such text does not (it "
             "is binary data, or text in another encoding: pass encoding=None to have it detected)",
             py::str(file_path).ptr(), py::str(encoding).ptr());
}

py::object load_csv(py::handle self, py::object file_path, py::object encoding, py::object sampling,
                    py::object samples, py::object estimated_row_count) {
  if (!samples.is_none()) count_arg(samples, "samples");
  estimate_arg(estimated_row_count);
  refuse_irregular(file_path);
  if (encoding.is_none()) {
    encoding = detect_encoding_from_path(self, file_path);
    // Handing the binary mark to the reader would fail as "unknown encoding: ?"; say what it means.
    if (PyUnicode_Check(encoding.ptr()) && PyUnicode_CompareWithASCIIString(encoding.ptr(), kBinaryMark) == 0)
      vmr::raise(PyExc_LookupError, "unknown encoding: ? (%U holds binary data, not text: it is not a CSV file)",
                 py::str(file_path).ptr());
  }
  bool nul_bytes = false;
  if (!encoding.is_none()) {
    py::object wide = wide_text_encoding(self, file_path, encoding, nul_bytes);
    if (!wide.is_none()) {
      log(self, "warning", py::str("{} holds {} text, not {}: it was read as {}").format(file_path, wide, encoding, wide));
      encoding = wide;
      nul_bytes = false;
    }
  }
  try {
    py::object df = load_csv_detected(self, file_path, encoding, sampling, samples, estimated_row_count);
    if (nul_bytes) refuse_nothing_but_missing(df, file_path, encoding);
    return df;
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_UnicodeDecodeError)) note_decode_error(e, file_path, encoding);
    throw;
  }
}

py::object load_csv_detected(py::handle self, py::object file_path, py::object encoding, py::object sampling,
                             py::object samples, py::object estimated_row_count) {
  if (is_regular_file(file_path)) return load_csv_file(self, file_path, encoding, sampling, samples, estimated_row_count);
  py::list listing = get_file_status(file_path, py::bool_(true), py::bool_(true), py::bool_(false), py::bool_(false));
  py::str technique = normalise_sampling(sampling);
  std::string t = technique;
  if (t != "all" && t != "random" && t != "top" && t != "bottom") unknown_sampling(technique);
  // A folder load without a sample size takes 1000 rows, as a one-file load does.
  if (samples.is_none() && t != "all") samples = py::int_(1000);
  auto read_part = [&](py::handle p) {
    return load_csv_file(self, py::reinterpret_borrow<py::object>(p), encoding, py::str("all"), samples,
                         estimated_row_count);
  };
  auto is_part = [](py::handle p) { return truthy(p.attr("endswith")(".csv")); };
  py::object concat = pandas().attr("concat");
  py::list frames;
  if (t == "all" || t == "random") {
    for (py::handle status : listing) {
      py::object p = status.attr("file_path");
      if (is_part(p)) frames.append(read_part(p));
    }
    py::object joined = concat(frames, py::arg("ignore_index") = true);
    if (t == "all") return joined;
    return joined.attr("sample")(py::arg("n") = samples, py::arg("ignore_index") = true);
  }
  long long wanted = samples.cast<long long>(), count = 0;
  const bool top = t == "top";
  const Py_ssize_t n = static_cast<Py_ssize_t>(listing.size());
  for (Py_ssize_t k = 0; k < n; ++k) {
    if (count > wanted) break;
    py::object p = py::object(listing[top ? k : n - 1 - k]).attr("file_path");
    if (!is_part(p)) continue;
    py::object df = read_part(p);
    count += frame_rows(df);
    frames.append(df);
  }
  if (!top && PyList_Reverse(frames.ptr()) != 0) vmr::rethrow();
  py::object joined = concat(frames, py::arg("ignore_index") = true);
  return top ? joined.attr("head")(samples) : joined.attr("tail")(samples);
}

}  // namespace

void add_loading_methods(vmr::ClassBuilder& cls, int group) {
  const vmr::Param self{"self"};
  const vmr::Param path{"file_path", "str", nullptr, vmr::Check::text};
  const vmr::Param encoding{"encoding", "Optional[str]", nullptr, vmr::Check::text};
  if (group == 0) {
    cls.method({"__init__", {self}, nullptr, vmr::typed<init>(),
                "Takes the logger of basecfg's log manager and the CSV reader options that drop malformed lines."})
        .static_method({"_version_tuple", {{"v", "str"}}, "tuple", vmr::typed<version_tuple>(),
                        "The version text `v` as a tuple of whole numbers."})
        .method({"_load_csv",
                 {self, path, encoding, {"sampling", "Optional[str]"}, {"samples", "Optional[int]"},
                  {"estimated_row_count", "Optional[int]"}},
                 "pd.DataFrame",
                 vmr::typed<load_csv_file>(),
                 "One CSV file, whole or sampled (\"all\", \"top\", \"bottom\", \"random\")."});
  } else if (group == 1) {
    cls.method({"load_csv",
                {self, path, {"encoding", "Optional[str]", "None", vmr::Check::text}, {"sampling", "Optional[str]", "None"},
                 {"samples", "Optional[int]", "None"}, {"estimated_row_count", "Optional[int]", "None"}},
                "pd.DataFrame",
                vmr::typed<load_csv>(),
                "A CSV file or a folder of CSV part files as one data frame, whole or sampled; the encoding is "
                "detected when none is given."})
        .method({"_detect_encoding_from_path", {self, path}, "str", vmr::typed<detect_encoding_from_path>(),
                 "The encoding of a file, or of the largest CSV or part file of a folder."});
  } else {
    const vmr::Param name{"file_name", "str", nullptr, vmr::Check::text};
    const vmr::Param enc{"encoding", "Optional[str]", nullptr, vmr::Check::text};
    cls.method({"_load_bottom", {self, name, enc, {"samples", "int"}, {"estimated_row_count", "int", "0"}},
                "pd.DataFrame", vmr::typed<load_bottom>(),
                "The last `samples` rows under the header line (all rows when the file has fewer), reading "
                "only as much of the end of the file as they take."})
        .method({"_load_random", {self, name, enc, {"samples", "int"}, {"estimated_row_count", "int", "0"}},
                 "pd.DataFrame", vmr::typed<load_random>(),
                 "`samples` rows drawn from across the file by spaced chunk reads (all rows when the file has "
                 "fewer); falls back to every n-th row of a whole-file read."});
  }
}

}  // namespace diskio
