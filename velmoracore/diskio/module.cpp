#include "diskio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/files.hpp"
#include "velmoracore/support/interop/gil.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/module.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/state.hpp"

namespace diskio {

namespace {
constinit vmr::Import pandas_module{"pandas"};
constinit vmr::Import warnings_module{"warnings"};
constinit vmr::Import parser_warning{"pandas", "errors.ParserWarning"};
constinit vmr::Import infer_compression{"pandas.io.common", "infer_compression"};
}  // namespace

py::handle pandas() { return pandas_module.get(); }

py::object bedrock_const(const char* name) {
  // Read live: callers and tests may change Bedrock's constants between calls.
  return vmr::live_attr("velmoracore.bedrock", "Bedrock").attr(name);
}

py::object module_attr(const char* name) { return py::reinterpret_borrow<py::object>(vmr::this_module()).attr(name); }

py::object call(py::handle fn, py::tuple args, py::dict kwargs) {
  PyObject* r = PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr());
  if (!r) vmr::rethrow();
  return py::reinterpret_steal<py::object>(r);
}

std::string fs_path(py::handle path) {
  PyObject* encoded = nullptr;
  if (!PyUnicode_FSConverter(path.ptr(), &encoded)) vmr::rethrow();
  py::object holder = py::reinterpret_steal<py::object>(encoded);
  return std::string(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
}

void raise_os_error(const scan::OsError& e, py::handle path) {
  if (e.irregular) vmr::raise_not_regular(path);
  errno = e.err;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
  throw py::error_already_set();
}

py::object host_file(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) vmr::raise(PyExc_OSError, "Could not duplicate a file descriptor");
  PyObject* file = PyFile_FromFd(copy, nullptr, "rb", -1, nullptr, nullptr, nullptr, 1);
  if (!file) {
    ::close(copy);
    vmr::rethrow();
  }
  return py::reinterpret_steal<py::object>(file);
}

namespace {

// pandas reads a header with no rows after it in time that grows with the square of its fields
// (a JSON file read as CSV is one such line: minutes for a few hundred thousand fields); with rows
// the time grows with the fields. So a file is looked at first, in time that grows with its first
// line, and one that would be such a header is refused.
constexpr long long kMaxFieldsWithoutRows = 16384;

// What `read` finds in the file open at `fd` (through a duplicate of it, so that the caller's own
// descriptor keeps its offset), read with the interpreter lock released.
template <typename Read>
auto scanned(py::handle path, int fd, const std::string& where, Read read) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) vmr::raise(PyExc_OSError, "Could not duplicate a file descriptor");
  try {
    return vmr::without_lock([&] {
      scan::File file(copy, where);
      return read(file);
    });
  } catch (const scan::OsError& e) {
    raise_os_error(e, path);
  }
}

scan::FirstLine refuse_wide_header_at(py::handle path, int fd) {
  const std::string where = fs_path(path);
  const scan::FirstLine line = scanned(path, fd, where, [](const scan::File& file) { return scan::scan_first_line(file); });
  // JSON read as CSV is a header of its first line's fields and rows of the rest: of no rows and
  // thousands of columns on one line, or of every line of a pretty-printed file as rows of "[".
  bool json = false;
  if (line.first == '[' || line.first == '{')
    json = scanned(path, fd, where, [](const scan::File& file) { return scan::holds_json(file); });
  py::str shown = py::str(path);
  if (json)
    vmr::raise(PyExc_ValueError,
               "%U is not a CSV file: it holds JSON (pandas.read_json reads it; a file whose name ends in .json "
               "loads as JSON)",
               shown.ptr());
  if (line.fields <= kMaxFieldsWithoutRows || line.rows_follow) return line;
  if (line.first == '[' || line.first == '{')
    vmr::raise(PyExc_ValueError,
               "%U is not a CSV file: it holds JSON (read as CSV it would be a header of %lld fields and no rows)",
               shown.ptr(), line.fields);
  vmr::raise(PyExc_ValueError,
             "%U has a header line of %lld fields and no rows: a header without rows is read with at most %lld "
             "columns",
             shown.ptr(), line.fields, kMaxFieldsWithoutRows);
}

}  // namespace

void refuse_wide_header_without_rows(py::handle path) {
  vmr::files::Opened opened = vmr::open_regular_file(path, fs_path(path));
  vmr::files::Fd fd(opened.fd);
  if (infer_compression.get()(path, "infer").is_none()) refuse_wide_header_at(path, fd.get());
}

py::object open_for_reader(py::handle path, py::dict kw, scan::FirstLine* first_line) {
  vmr::files::Opened opened = vmr::open_regular_file(path, fs_path(path));
  vmr::files::Fd fd(opened.fd);
  if (!kw.contains("compression")) kw["compression"] = infer_compression.get()(path, "infer");
  if (py::object(kw["compression"]).is_none()) {
    scan::FirstLine line = refuse_wide_header_at(path, fd.get());
    if (first_line) *first_line = line;
  }
  return host_file(fd.get());
}

void log(py::handle self, const char* level, py::handle msg, bool exc_info) {
  py::object logger = self.attr("logger");
  py::object fn = logger.attr(level);
  if (exc_info)
    fn(msg, py::arg("exc_info") = true);
  else
    fn(msg);
}

void check_bytes_arg(py::handle value, const char* name) {
  if (value.is_none() || PyBytes_CheckExact(value.ptr())) return;
  vmr::raise(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name, "bytes",
             Py_TYPE(value.ptr())->tp_name);
}

void refuse_irregular(py::handle path) {
  const std::string p = fs_path(path);
  const vmr::files::Opened opened = vmr::without_lock([&] { return vmr::files::open_regular(p); });
  if (opened.fd >= 0) ::close(opened.fd);
  if (opened.irregular) vmr::raise_not_regular(path);
}

bool is_regular_file(py::handle path) { return truthy(vmr::live_attr("os.path", "isfile")(path)); }
bool path_exists(py::handle path) { return truthy(vmr::live_attr("os.path", "exists")(path)); }

namespace {

// The bad lines pandas' parser drops on this thread while a counted read runs here: counted from its
// warnings, which are shown only when `show` says so. No process-wide state is touched for it.
struct DroppedLines {
  long count = 0;
  bool show = false;
};
thread_local DroppedLines* dropped_lines = nullptr;

// What pandas' parser modules call as `warnings.warn`: a dropped line's warning on a thread whose
// read counts them is counted there (and shown only where asked); every other warning goes to
// warnings.warn as it came. Called from the parser without a frame of its own, so a warning's
// stack level means what it meant.
py::object parser_warn(py::args args, py::kwargs kwargs) {
  py::handle warnings = warnings_module.get();
  if (dropped_lines && PyTuple_GET_SIZE(args.ptr()) > 0) {
    py::handle message = args[0];
    py::handle category = PyTuple_GET_SIZE(args.ptr()) > 1 ? py::handle(args[1])
                          : kwargs.contains("category") ? py::handle(kwargs["category"])
                                                        : py::handle(Py_None);
    if (PyObject_IsInstance(message.ptr(), PyExc_Warning) == 1) category = py::handle(reinterpret_cast<PyObject*>(Py_TYPE(message.ptr())));
    if (category.is(parser_warning.get())) {
      const long lines = py::str(message).attr("count")("Skipping line").cast<long>();
      if (lines > 0) {
        dropped_lines->count += lines;
        if (!dropped_lines->show) return py::none();
      }
    }
  }
  return call(warnings.attr("warn"), args, kwargs);
}

// The modules of pandas' two parsers that warn of dropped lines through their `warnings`: it is
// made a stand-in of the warnings module, once, that is the module itself but for parser_warn.
constexpr const char* kParserModules[] = {"pandas._libs.parsers", "pandas.io.parsers.python_parser"};

void count_parser_warnings() {
  py::object self = py::reinterpret_borrow<py::object>(vmr::this_module());
  py::handle warnings = warnings_module.get();
  if (!vmr::has_attr(self, "_parser_warnings")) {
    py::object stand_in = vmr::live_attr("types", "ModuleType")("warnings");
    stand_in.attr("warn") = py::cpp_function(parser_warn, py::name("warn"));
    stand_in.attr("__getattr__") = py::cpp_function(
        [](py::str name) { return py::object(warnings_module.get().attr(name)); }, py::name("__getattr__"));
    self.attr("_parser_warnings") = stand_in;
  }
  py::object stand_in = self.attr("_parser_warnings");
  for (const char* name : kParserModules) {
    py::object parser = vmr::import_module(name);
    if (vmr::has_attr(parser, "warnings") && py::object(parser.attr("warnings")).is(warnings))
      parser.attr("warnings") = stand_in;
  }
}

}  // namespace

py::object counted_read(py::handle self, py::handle fn, py::tuple args, py::dict kwargs, py::handle path,
                        bool show_parser_warnings, bool reader_opened_counting) {
  py::dict kw = py::reinterpret_steal<py::dict>(PyDict_Copy(kwargs.ptr()));
  bool counting = reader_opened_counting;
  if (kw.contains("on_bad_lines")) {
    py::object v = kw["on_bad_lines"];
    if (py::isinstance<py::str>(v) && (v.equal(py::str("skip")) || v.equal(py::str("warn")))) {
      kw["on_bad_lines"] = py::str("warn");
      counting = true;
    }
  }
  if (!counting) return call(fn, args, kw);
  // Counted through the parser's own warnings, on this thread alone: catching them with the
  // warnings module would change its filters and hook for every thread while the read runs.
  count_parser_warnings();
  DroppedLines dropped;
  dropped.show = show_parser_warnings;
  struct Counting {
    DroppedLines* outer;
    ~Counting() { dropped_lines = outer; }
  } restore{dropped_lines};
  dropped_lines = &dropped;
  py::object result = call(fn, args, kw);
  dropped_lines = restore.outer;
  log_dropped_rows(self, dropped.count, path);
  return result;
}

void log_dropped_rows(py::handle self, long long count, py::handle path) {
  if (count <= 0) return;
  log(self, "warning", py::str("{} malformed row(s) were left out of {}").format(count, vmr::text_form(path)));
}

}  // namespace diskio

VMR_MODULE(diskio,
           "Local data files and the worksheet file: loading, sampling, encoding detection, read statistics, "
           "listings and the worksheet file format.",
           ctx) {
  // Loading the module imports what its classes stand on: pandas, the file status record, the log
  // manager of basecfg (each Diskio takes its logger from it) and Bedrock.
  ctx.scope().add("pd", py::module_::import("pandas"));
  ctx.bind("FileStatus", py::module_::import("velmoracore.msgdefs").attr("FileStatus"));
  py::module_::import("velmoracore.basecfg").attr("log_manager_glbl");
  ctx.bind("Bedrock", py::module_::import("velmoracore.bedrock").attr("Bedrock"));
  diskio::build_read_stats(ctx);
  diskio::build_sheetmodel_file(ctx);
  diskio::build_diskio(ctx);
  diskio::add_module_functions(ctx);
  // Largest decompressed size a worksheet file member may have, and all members of one archive
  // together (guards against ZIP bombs; the writer keeps to them too).
  ctx.module().attr("SHEETMODEL_MEMBER_LIMIT_BYTES") = py::int_(1LL << 31);
  ctx.module().attr("SHEETMODEL_TOTAL_LIMIT_BYTES") = py::int_(1LL << 31);
}
