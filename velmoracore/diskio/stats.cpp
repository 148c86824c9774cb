// Read statistics: text files from two sample blocks, folders from their largest CSV or part
// file, workbooks read whole, worksheet files from their present data, other files from one block.
#include <algorithm>
#include <vector>

#include "diskio.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/gil.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/typed.hpp"

namespace diskio {
namespace {

constinit vmr::Import empty_data_error{"pandas", "errors.EmptyDataError"};
// Held as a double so that the per-megabyte rates below are worked out in floating point, not
// integer division.
constexpr double kMb = 1048576.0;

// Fields are passed by keyword, so their order here need not match the Python class. None in a
// field marks a value that was not measured.
py::object make_stats(py::object file_size, py::object rows, py::object sec, py::object encoding,
                      py::object confidence, py::object preview_text, py::object preview_df) {
  py::dict kw;
  kw["file_size"] = file_size;
  kw["estimated_rows"] = rows;
  kw["estimated_sec_to_process_1_mb"] = sec;
  kw["encoding"] = encoding;
  kw["encoding_confidence"] = confidence;
  kw["preview_text"] = preview_text;
  kw["preview_df"] = preview_df;
  return call(module_attr("DiskioReadStats"), py::tuple(), kw);
}

// The setting is in kilobytes; callers work in bytes.
long long block_size_setting() { return bedrock_const("KB_TO_READ_FOR_PREVIEW_AND_ESTIMATIONS").cast<long long>() * 1024; }

// The header line does not count as a row; an estimate of nothing becomes 10.
long long corrected_estimate(long long est) { return est == 0 ? 10 : (est >= 2 ? est - 1 : est); }

py::object get_extension(py::handle path) {
  return vmr::live_attr("velmoracore.util", "ObjectMetaTextUtil").attr("get_extension")(path);
}

// Whether sample blocks hold bytes that text does not; text in UTF-16 or UTF-32 holds NUL bytes
// and does not count.
bool binary_sample(const scan::TwoBlocks& two, py::handle encoding) {
  // The encoding may be something other than a string, so its type is tested before lower() is
  // called. The prefix test also covers names with a byte order suffix: "UTF-16LE" becomes
  // "utf-16le" and matches.
  const bool wide = PyUnicode_Check(encoding.ptr()) &&
                    vmr::truthy(py::str(encoding).attr("lower")().attr("startswith")(py::make_tuple("utf-16", "utf-32")));
  if (wide) return false;
  return scan::has_binary_byte(reinterpret_cast<const unsigned char*>(two.top.data()), two.top.size()) ||
         scan::has_binary_byte(reinterpret_cast<const unsigned char*>(two.bottom.data()), two.bottom.size());
}

// encoding, confidence and binary are results that must survive a throw: they are filled in before
// the parse, so that the error handler in file_read_stats can name them when the parse fails.
py::object measure_text_file(py::handle self, py::object file_path, py::object& encoding, py::object& confidence,
                             bool& binary) {
  long long block = block_size_setting();
  std::string path = fs_path(file_path);
  scan::TwoBlocks two = on_disk(file_path, [&] { return scan::read_two_blocks(path, static_cast<std::size_t>(block)); });
  py::list verdict = detect_encoding(self, py::bytes(two.top), py::bytes(two.bottom));
  encoding = verdict[0];
  confidence = verdict[1];
  binary = binary_sample(two, encoding);
  log(self, "debug", py::str("Detected encoding: {}, confidence: {}").format(encoding, confidence));
  const long long size = two.size;
  // A file smaller than the setting counts as one block. The size ratio below is then 1 and the
  // rates are divided by the bytes that exist.
  if (size < block) block = size;
  // Floating-point division would give infinity or NaN here, and casting that to an integer is
  // undefined, so Python's own error is raised first. The caller has already turned away empty
  // files, so this is met when the file was emptied meanwhile or the setting is 0.
  if (block == 0) vmr::raise(PyExc_ZeroDivisionError, "division by zero");
  double average = static_cast<double>(two.lines_top + two.lines_bottom) / 2;
  // Lines per block times the number of blocks: 1,000,000 bytes with a block of 100,000 and 480
  // and 520 line feeds give 10 * 500 = 5000, less the header 4999.
  long long est = corrected_estimate(static_cast<long long>((static_cast<double>(size) / static_cast<double>(block)) * average));
  // The faster of the two block reads, scaled to a megabyte: 0.002 s for 65,536 bytes becomes
  // 0.032 s.
  double read_1mb = (kMb * std::min(two.top_sec, two.bottom_sec)) / static_cast<double>(block);
  double t0 = scan::now_seconds();
  py::dict extra;
  // The parse is limited to as many rows as the top block has line feeds, so it covers roughly one
  // block of data. That is what allows its time to be divided by the same block size below.
  extra["nrows"] = py::int_(two.lines_top);
  extra["encoding"] = encoding;
  py::object df = read_both_engines(self, file_path, extra);
  double df_sec = scan::now_seconds() - t0;
  double parse_1mb = (kMb * df_sec) / static_cast<double>(block);
  // A weighted mean that leans towards the smaller figure: 0.1 s for reading and 0.5 s for parsing
  // give 0.06 + 0.2 = 0.26 s.
  double sec = std::min(read_1mb, parse_1mb) * 0.6 + std::max(read_1mb, parse_1mb) * 0.4;
  return make_stats(py::int_(size), py::int_(est), py::float_(sec), encoding, confidence, py::none(), df);
}

}  // namespace

py::object file_read_stats(py::handle self, py::object file_path) {
  if (!path_exists(file_path)) {
    // PyErr_Format only sets the Python error; the throw after it carries that error through the
    // C++ frames.
    PyErr_Format(PyExc_FileNotFoundError, "File not found %U", py::str(file_path).ptr());
    throw py::error_already_set();
  }
  refuse_irregular(file_path);
  py::object extension = get_extension(file_path);
  vmr::check_assert(truthy(extension), "Could not read file extension");
  if (extension.equal(bedrock_const("APP_FILE_TYPE"))) return sheetmodel_read_stats(self, file_path);
  if (extension.equal(py::str(".xlsx"))) return xlsx_read_stats(self, file_path);
  if (!extension.equal(py::str(".csv")) && !extension.equal(py::str(".part"))) return any_file_read_stats(self, file_path);
  // An empty file has no rows to measure; say so instead of blaming the encoding.
  if (py::module_::import("os").attr("stat")(file_path).attr("st_size").cast<long long>() == 0) {
    py::str text = py::str("The file is empty, there is no data to read.\n\nFile path: {}").format(file_path);
    // The class is pandas' own, so code that already catches it around read_csv handles an empty
    // file the same way.
    vmr::raise_object(empty_data_error.get().ptr(), text);
  }
  // Must stay outside the guard below, whose handler would replace this message with the one about
  // the encoding.
  refuse_wide_header_without_rows(file_path);  // the user's mistake, told as it is
  // Starting values for the handler's message. If the failure comes before detection, it reports
  // 'utf-8' with 0%.
  py::object encoding = py::str("utf-8");
  py::object confidence = py::int_(0);
  bool binary = false;
  // Both lambdas capture by reference, so the handler sees whatever measure_text_file had stored
  // by the time it threw.
  return vmr::guard_exception(
      [&] { return measure_text_file(self, file_path, encoding, confidence, binary); },
      [&](py::error_already_set&) -> py::object {
        // Binary data under a CSV name is the user's mistake, told in the message: no traceback.
        log(self, "error", py::str("Could not get file stats {}").format(file_path), !binary);
        // Multiplied as Python objects because confidence is the integer 0 until the detector
        // replaces it. The result is a new reference, which reinterpret_steal takes over. A
        // confidence of 0.73456 is shown as 73.46.
        PyObject* percent = PyNumber_Multiply(confidence.ptr(), py::int_(100).ptr());
        if (!percent) vmr::rethrow();
        py::object rounded = py::module_::import("builtins").attr("round")(py::reinterpret_steal<py::object>(percent), 2);
        py::str text = py::str("Could not read file with detected encoding '{0}' (detection confidence is {1}%).\nFile can "
                               "be corrupted, please consider exporting from the source system again, ideally with "
                               "'utf-8' encoding.\n\nFile path: {2}")
                           .format(encoding, rounded, file_path);
        // binary is still false when the failure came before the samples were checked, and the
        // message then goes without this part.
        if (binary) text = text + py::str("\n\n") + binary_data_text(file_path);
        vmr::raise_object(PyExc_Exception, text);
      });
}

// Anything that is not a regular file goes to directory_read_stats, a missing path included. That
// function hands a missing path to file_read_stats, which raises, so the two do not call each
// other in a loop.
py::object get_file_read_stats(py::handle self, py::object file_path) {
  refuse_irregular(file_path);
  if (is_regular_file(file_path)) return file_read_stats(self, file_path);
  return directory_read_stats(self, file_path);
}

// Returns None for an empty listing. Otherwise the size is that of all listed files, while
// encoding, preview and speed come from a single CSV or part file.
py::object directory_read_stats(py::handle self, py::object path) {
  if (!path_exists(path)) return file_read_stats(self, path);  // "File not found ..."
  py::list listing = get_file_status(path, py::bool_(true), py::bool_(true), py::bool_(true), py::bool_(true));
  if (py::len(listing) == 0) return py::none();
  long long total = 0;
  struct Candidate {
    long long size;
    std::size_t order;
    py::object path;
  };
  std::vector<Candidate> candidates;
  std::size_t order = 0;
  for (py::handle status : listing) {
    long long size = py::int_(status.attr("file_size")).cast<long long>();
    // Files of every extension add to the total, though only CSV and part files become candidates.
    total += size;
    py::object p = status.attr("file_path");
    py::object ext = get_extension(p);
    if (ext.equal(py::str(".csv")) || ext.equal(py::str(".part"))) candidates.push_back({size, order, p});
    ++order;
  }
  // The parts speak for the folder: its largest CSV or part file that can be measured.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.size > b.size; });
  // Tried from the largest down, and the first with usable figures ends the loop. If the largest
  // is damaged, its error is logged and the next largest speaks for the folder.
  for (const Candidate& c : candidates) {
    py::object stats = vmr::guard_exception(
        [&] { return file_read_stats(self, c.path); },
        [&](py::error_already_set&) -> py::object {
          log(self, "debug", py::str("Could not get file stats of folder part {}").format(c.path), true);
          return py::none();
        });
    if (stats.is_none()) continue;
    py::object rows = stats.attr("estimated_rows");
    // rows is the divisor on the next line, so None, zero and negative values must be skipped
    // here.
    if (!PyLong_Check(rows.ptr()) || rows.cast<long long>() <= 0) continue;
    // A part of 1,000,000 bytes with 4999 rows gives 200 bytes per row, so a folder of 5,000,000
    // bytes is put at 25,000 rows.
    long long size_per_row = static_cast<long long>(py::int_(stats.attr("file_size")).cast<double>() / rows.cast<double>());
    // Truncation can give 0: a 5-byte file without line feeds is estimated at 10 rows. The floor
    // of 1 keeps the division below valid.
    if (size_per_row < 1) size_per_row = 1;
    // The part's own object is changed in place. Its seconds per megabyte stay as they are, since
    // a rate holds for the folder as well as for the part.
    stats.attr("file_size") = py::int_(total);
    stats.attr("estimated_rows") = py::int_(static_cast<long long>(static_cast<double>(total) / static_cast<double>(size_per_row)));
    return stats;
  }
  // No candidate could be measured, so only the total size is known and rows stay None.
  return make_stats(py::int_(total), py::none(), py::int_(0), py::str("utf-8"), py::int_(0), py::none(), py::none());
}

// A workbook that cannot be read is not an error here: the failure is logged and the result
// carries the size with no rows and no preview.
py::object xlsx_read_stats(py::handle self, py::object file_path) {
  py::object df = vmr::guard_exception(
      [&] {
        py::dict kw;
        py::object file = open_for_reader(file_path, kw);
        return closing(file, [&] { return pandas().attr("read_excel")(file); });
      },
      [&](py::error_already_set&) -> py::object {
        log(self, "debug", py::str("Could not read df from Excel file {}").format(file_path), true);
        return py::none();
      });
  // Taken from the file system rather than from the reader, so it is there even when the workbook
  // could not be parsed.
  py::object size = py::module_::import("os").attr("stat")(file_path).attr("st_size");
  // An exact count, not an estimate. read_excel takes the first row as the header, so that row is
  // not in it. The casts give both branches one type.
  py::object rows = df.is_none() ? py::object(py::none()) : py::object(py::int_(py::len(df)));
  return make_stats(size, rows, py::int_(0), py::str("utf-8"), py::int_(0), py::str(""), df);
}

py::object sheetmodel_read_stats(py::handle self, py::object file_path) {
  py::object sheet = read_sheetmodel_file(file_path, py::bool_(true));
  py::object stream = sheet.attr("present_data_bytes_io");
  // placeholder
  if (stream.is_none())
    return make_stats(py::int_(0), py::int_(0), py::int_(0), py::str("utf-8"), py::int_(0), py::str(""), py::none());
  long long size = sheet.attr("present_data_size").cast<long long>();
  // With less data than the setting, the block is all of it and the ratio below is 1: 3000 bytes
  // with 31 line feeds give 31, less the header 30 rows.
  long long block = std::min(block_size_setting(), size);
  double t0 = scan::now_seconds();
  py::bytes top = stream.attr("read")(block);
  double top_sec = scan::now_seconds() - t0;
  std::size_t lines = scan::count_line_feeds(PyBytes_AS_STRING(top.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(top.ptr())));
  // Zero bytes of data skip the division, and corrected_estimate then turns the 0 into 10.
  long long est = block > 0 ? static_cast<long long>((static_cast<double>(size) / static_cast<double>(block)) * static_cast<double>(lines)) : 0;
  est = corrected_estimate(est);
  py::object sec = block > 0 ? py::float_(kMb * top_sec / static_cast<double>(block)) : py::float_(0.1);
  // The sample read moved the position. Without the rewind, read_csv would start after the sample
  // and take whatever follows it for the header.
  stream.attr("seek")(0);
  py::dict kw;
  kw["nrows"] = bedrock_const("SHEETMODEL_FILE_PREVIEW_TOP_ROWS");
  kw["encoding"] = "utf-8";
  // Copied in last, so a key that is also set above takes its value from here.
  py::dict bad = self.attr("bad_lines_param");
  for (auto item : bad) kw[item.first] = item.second;
  py::object df = counted_read(self, pandas().attr("read_csv"), py::make_tuple(stream), kw, file_path);
  return make_stats(py::int_(size), py::int_(est), sec, py::str("utf-8"), py::int_(0), py::str(""), df);
}

// Rows are left as None and the speed as 0, because nothing is parsed for these files.
py::object any_file_read_stats(py::handle self, py::object file_path) {
  py::object size = py::module_::import("os").attr("stat")(file_path).attr("st_size");
  long long block = block_size_setting();
  // Stays "?" with confidence 0 when the block turns out to be binary.
  py::object encoding = py::str("?");
  py::object confidence = py::int_(0);
  py::object preview = py::none();
  std::string path = fs_path(file_path);
  std::string top = on_disk(file_path, [&] { return scan::File(path).read_at(0, static_cast<std::size_t>(block)); });
  py::bytes top_bytes(top);
  if (truthy(is_binary_string(self, top_bytes))) {
    log(self, "debug", py::str("File detected as binary, skipping preview: {}").format(file_path));
  } else {
    // There is no bottom sample, since only the first block was read.
    py::list verdict = detect_encoding(self, top_bytes, py::none());
    encoding = verdict[0];
    confidence = verdict[1];
    log(self, "debug", py::str("Detected encoding: {}, confidence: {}").format(encoding, confidence));
    // A failed decode, for instance with a codec name Python does not know, costs only the
    // preview. The encoding and confidence are still returned.
    preview = vmr::guard_exception([&]() -> py::object { return top_bytes.attr("decode")(encoding); },
                                   [&](py::error_already_set&) -> py::object {
                                     log(self, "warning", py::str("Could not get preview info for: {}").format(file_path));
                                     return py::none();
                                   });
  }
  return make_stats(size, py::none(), py::int_(0), encoding, confidence, preview, py::none());
}

// Adds two methods per call: 0 picks the general entry points, 1 the folder and workbook readers,
// and any other value the remaining pair. All three groups are needed for the full set.
void add_stats_methods(vmr::ClassBuilder& cls, int group) {
  const vmr::Param self{"self"};
  auto text = [](const char* name) { return vmr::Param{name, "str", nullptr, vmr::Check::text}; };
  if (group == 0) {
    cls.method({"get_file_read_stats", {self, text("file_path")}, "Optional[DiskioReadStats]",
                vmr::typed<get_file_read_stats>(), "Read statistics of a file or a folder."})
        .method({"_get_file_read_stats", {self, text("file_path")}, "DiskioReadStats", vmr::typed<file_read_stats>(),
                 "Read statistics of one file, by its kind; CSV and part files from two sample blocks."});
  } else if (group == 1) {
    cls.method({"_get_directory_read_stats", {self, text("path")}, "Optional[DiskioReadStats]",
                vmr::typed<directory_read_stats>(),
                "Read statistics of a folder: its total size, rows from the bytes per row of its largest CSV or part "
                "file."})
        .method({"_get_xlsx_file_read_stats", {self, text("file_path")}, "DiskioReadStats",
                 vmr::typed<xlsx_read_stats>(), "Read statistics of a workbook from its first sheet, read whole."});
  } else {
    cls.method({"_get_sheetmodel_file_read_stats", {self, text("file_path")}, "DiskioReadStats",
                vmr::typed<sheetmodel_read_stats>(), "Read statistics of a worksheet file's present data."})
        .method({"_get_any_file_read_stats", {self, text("file_path")}, "DiskioReadStats",
                 vmr::typed<any_file_read_stats>(), "Size, encoding and text preview of any other file."});
  }
}

}  // namespace diskio

namespace diskio {
namespace {

// The two-block scan alone (size, line feeds of the top and of the bottom block), for benchmarks.
py::object scan_blocks(py::object path, py::object block_size) {
  const long long block = count_arg(block_size, "block_size");
  std::string p = fs_path(path);
  scan::BlockCounts two = on_disk(path, [&] { return scan::count_two_blocks(p, static_cast<std::size_t>(block)); });
  return py::make_tuple(two.size, two.lines_top, two.lines_bottom);
}

}  // namespace

void add_module_functions(vmr::ModuleContext& ctx) {
  // block_size has no check in its parameter entry; scan_blocks passes it through count_arg
  // itself.
  vmr::FunctionSpec spec{"_scan_blocks", {{"path", "str", nullptr, vmr::Check::text}, {"block_size", "int"}},
                         "tuple", vmr::typed<scan_blocks>(),
                         "The byte scan of the read statistics alone: (file size, line feeds in the top block, "
                         "line feeds in the bottom block)."};
  ctx.module().attr("_scan_blocks") = vmr::make_function(spec, vmr::Binding::function, ctx.name(), "", ctx.scope());
}

}  // namespace diskio
