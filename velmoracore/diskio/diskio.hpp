// Module velmoracore.diskio: the reader of local data files (Diskio), its read statistics record
// (DiskioReadStats) and the worksheet file (SheetmodelFile).
#pragma once

#include <stdexcept>
#include <string>

#include "scan.hpp"
#include "velmoracore/support/interop/classes.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/function.hpp"
#include "velmoracore/support/interop/gil.hpp"

namespace diskio {

void build_read_stats(vmr::ModuleContext& ctx);   // DiskioReadStats
void build_sheetmodel_file(vmr::ModuleContext& ctx);  // SheetmodelFile
void build_diskio(vmr::ModuleContext& ctx);       // Diskio
void add_module_functions(vmr::ModuleContext& ctx);  // _scan_blocks

// Methods of Diskio, by concern; each adds its table to the class being built.
void add_loading_methods(vmr::ClassBuilder& cls, int group);  // group 0: ctor.., 1: load_csv.., 2: samplers
void add_detection_methods(vmr::ClassBuilder& cls);
void add_listing_methods(vmr::ClassBuilder& cls);
void add_stats_methods(vmr::ClassBuilder& cls, int group);  // 0: text files, 1: folders/workbooks, 2: worksheet/other
void add_archive_methods(vmr::ClassBuilder& cls);
void add_deletion_methods(vmr::ClassBuilder& cls);

// --- shared helpers -------------------------------------------------------------------------

// `Bedrock.<name>`, read at the moment of use.
py::object bedrock_const(const char* name);
// Classes of this module as bound in it.
py::object module_attr(const char* name);
py::handle pandas();

// fn(*args, **kwargs)
py::object call(py::handle fn, py::tuple args, py::dict kwargs = py::dict());
// The file-system form of a path text (bytes as the host's os functions use them).
std::string fs_path(py::handle path);
// Raises the host's OSError subclass for a failed system call, named by its path text (the
// ValueError of a path that is no regular file for one that was not opened as none).
[[noreturn]] void raise_os_error(const scan::OsError& e, py::handle path);
// The ValueError of a data file that is no regular file (a FIFO, a device, a socket), before the
// library reads it by its path: it would wait on a FIFO for ever and read a device without end.
// A missing path, a folder and any other failure are left to the read itself.
void refuse_irregular(py::handle path);

// Runs the file work `work` without the interpreter lock and returns its value; an OsError it
// throws becomes the host's OSError, named by `path`, once the lock is held again.
template <class Work>
auto on_disk(py::handle path, Work&& work) -> decltype(work()) {
  using R = decltype(work());
  scan::OsError failure{0, {}};
  std::string refused;
  R result = vmr::without_lock([&]() -> R {
    try {
      return work();
    } catch (const scan::OsError& e) {
      failure = e;
    } catch (const std::length_error& e) {
      refused = e.what();
    }
    return R{};
  });
  if (failure.err || failure.irregular) raise_os_error(failure, path);
  if (!refused.empty()) vmr::raise(PyExc_ValueError, "%s: %U", refused.c_str(), py::str(path).ptr());
  return result;
}

// What a load says of a file that holds binary data where text was expected.
inline py::str binary_data_text(py::handle path) {
  return py::str("{} holds binary data, not text: it is not a CSV file").format(path);
}

// Writes `msg` through `logger.<level>` (exc_info passed when true).
void log(py::handle self, const char* level, py::handle msg, bool exc_info = false);

// A pandas read (read_csv, read_table, or a reader's get_chunk) run with the bad-lines option
// `on_bad_lines` "skip" turned into counting: the rows pandas drops as malformed are counted and
// logged once with a warning naming the count. `show_parser_warnings` keeps pandas' own warnings.
// `reader_opened_counting`: `fn` reads from a reader already opened with "warn" (get_chunk).
py::object counted_read(py::handle self, py::handle fn, py::tuple args, py::dict kwargs, py::handle path,
                        bool show_parser_warnings = false, bool reader_opened_counting = false);

// The warning of a read that left out `count` malformed rows of `path` (none for 0).
void log_dropped_rows(py::handle self, long long count, py::handle path);

// The bytes check of parameters declared as bytes: bytes or None pass.
void check_bytes_arg(py::handle value, const char* name);

// The largest count of rows (or bytes) a number argument may give: every such count, and every
// product of it the samplers form, stays exact in floating point.
inline constexpr long long kMaxRowCount = 1LL << 53;

// A number argument that counts rows or bytes: a whole number from 0 to kMaxRowCount, else
// TypeError or ValueError naming the argument.
long long count_arg(py::handle value, const char* name);

// body() with `resource` closed after it, also when it fails.
template <class Body>
py::object closing(py::object resource, Body&& body) {
  py::object result;
  try {
    result = body();
  } VMR_PASS_FORCED_UNWIND catch (...) {
    vmr::guard_exception([&] { resource.attr("close")(); }, [](py::error_already_set&) {});
    throw;
  }
  resource.attr("close")();
  return result;
}

// A binary file object of the host over a copy of `fd`, for the host's readers.
py::object host_file(int fd);

// ValueError for a file (not compressed) whose first line is a header of more fields than a read
// without rows takes (pandas' time for it grows with the square of the fields) and no rows follow.
void refuse_wide_header_without_rows(py::handle path);

// The data file `path` for one of pandas' readers, which would open it by name: opened here once,
// without waiting, and read only as a regular file (the open descriptor decides: ValueError for a
// FIFO, a device or a socket; the host's OSError naming `path` when it cannot be opened), as a
// binary file object of the host at its start; a name swapped meanwhile changes nothing. `kw`
// gets the compression the reader would infer from the name, unless it names one. `first_line`
// (when given) gets the scan of the first line of a file that is not compressed (fields 0 else).
py::object open_for_reader(py::handle path, py::dict kw, scan::FirstLine* first_line = nullptr);

// pandas read_csv of `path` with engine "c", then, after any ordinary failure, engine "python";
// `extra` holds the other options, the instance's bad-lines options are added.
py::object read_both_engines(py::handle self, py::handle path, py::dict extra);

using vmr::truthy;

// Calls of other methods of Diskio, by their C++ bodies.
py::object get_file_read_stats(py::handle self, py::object file_path);
py::object file_read_stats(py::handle self, py::object file_path);  // _get_file_read_stats
py::object directory_read_stats(py::handle self, py::object path);
py::object xlsx_read_stats(py::handle self, py::object file_path);
py::object sheetmodel_read_stats(py::handle self, py::object file_path);
py::object any_file_read_stats(py::handle self, py::object file_path);
py::object detect_encoding(py::handle self, py::object top, py::object bottom);
py::object is_binary_string(py::handle self, py::object input_bytes);
py::object get_file_status(py::object file_path, py::object recursive, py::object is_top_level,
                           py::object exclude_hidden, py::object exclude_with_no_extension);
py::object extract_zip(py::object input_zip, py::object ignored_files);
py::object read_sheetmodel_file(py::object path, py::object preview_only);
bool is_regular_file(py::handle path);  // os.path.isfile
bool path_exists(py::handle path);      // os.path.exists

}  // namespace diskio
