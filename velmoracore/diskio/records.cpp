// DiskioReadStats, the read statistics of one local source, and SheetmodelFile, the worksheet
// file: its writer, its reader and the record of a read file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "diskio.hpp"
#include "velmoracore/support/files/local_files.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/gil.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/typed.hpp"
#include "zipcodec.hpp"

namespace diskio {
namespace {

// Constant-initialised, so loading the library runs no Python code for these three; the object
// behind each is fetched through get() where it is used.
constinit vmr::Import bytes_io{"io", "BytesIO"};
constinit vmr::Import json_loads{"json", "loads"};
constinit vmr::Import b64decode{"base64", "b64decode"};

// ---- DiskioReadStats --------------------------------------------------------------------------

void stats_init(py::handle self, py::object file_size, py::object estimated_rows, double sec_per_mb,
                py::object encoding, double confidence, py::object preview_text, py::object preview_df) {
  self.attr("file_size") = file_size;
  self.attr("estimated_rows") = estimated_rows;
  // The attribute name is longer than the parameter name, and stats_str reads it back under this
  // long form. The value arrives as a C++ double, so an integer 2 given by the caller is stored as
  // 2.0.
  self.attr("estimated_sec_to_process_1_mb") = py::float_(sec_per_mb);
  self.attr("encoding") = encoding;
  self.attr("encoding_confidence") = py::float_(confidence);
  self.attr("preview_text") = preview_text;
  self.attr("preview_df") = preview_df;
}

// Reads the attributes at call time, so a field reassigned after construction shows its new value.
// An unknown row count or encoding appears as "None", and the text ends with a space.
py::object stats_str(py::handle self) {
  return py::str("file_size: {} estimated_rows: {} estimated_sec_to_process_1_mb: {} encoding: {} "
                 "encoding_confidence: {} ")
      .format(self.attr("file_size"), self.attr("estimated_rows"), self.attr("estimated_sec_to_process_1_mb"),
              self.attr("encoding"), self.attr("encoding_confidence"));
}

// ---- SheetmodelFile ---------------------------------------------------------------------------

constexpr const char* kOriginal = "original_data.csv";
// Both names serve as archive member names on saving and as lookup keys in sheet_read. A name
// changed on one side alone would raise no error: the reader skips a data member it does not find.
constexpr const char* kPresent = "present_data.csv";

// These defaults are what a reader of the record sees for data the archive lacked: sheet_read
// calls the class first and then overwrites just the fields it has content for. A stream of None
// therefore means "no such member", with size 0.
void sheet_init(py::handle self) {
  self.attr("saving_core_version") = py::none();
  self.attr("sheetmodel_data_dict") = py::none();
  self.attr("original_data_bytes_io") = py::none();
  self.attr("original_data_size") = py::int_(0);
  self.attr("present_data_bytes_io") = py::none();
  self.attr("present_data_size") = py::int_(0);
}

// UTF-8 bytes of a text the caller gave; anything else fails as the host's encode would.
py::bytes utf8_of(py::handle text) {
  // The exact check keeps str subclasses out of the fast path, so an encode method they override
  // still runs below. Text with lone surrogates has no UTF-8 form and raises here.
  if (PyUnicode_CheckExact(text.ptr())) {
    PyObject* b = PyUnicode_AsUTF8String(text.ptr());
    if (!b) vmr::rethrow();
    return py::reinterpret_steal<py::bytes>(b);
  }
  return text.attr("encode")("utf-8");
}

// The same archive through the host's ZIP writer, for members too large for the plain format.
py::bytes host_archive(const std::vector<std::pair<const char*, py::bytes>>& members) {
  py::module_ zipfile = py::module_::import("zipfile");
  py::object buffer = bytes_io.get()();
  py::object zf = zipfile.attr("ZipFile")(buffer, "w", zipfile.attr("ZIP_DEFLATED"));
  for (const auto& [name, data] : members) zf.attr("writestr")(name, data);
  // Closing writes the ZIP central directory, so the buffer is a complete archive only after this
  // call; taking getvalue earlier would return a file without its index.
  zf.attr("close")();
  return buffer.attr("getvalue")();
}

// The fixed temporary name of earlier versions: a file a failed save of theirs left there goes.
// It is known by what such a save wrote first, the ZIP header of the member "core_version"; any
// other file of that name (a user's own notes, another user's file) stays.
void remove_leftover_temp(const std::string& target) {
  static constexpr char kFirstHeader[] = "PK\x03\x04";
  static constexpr char kFirstMember[] = "core_version";
  // A ZIP local header has 30 fixed bytes, and the member name follows directly. sizeof counts the
  // closing NUL, hence the minus one: "core_version" gives 13 - 1 = 12, so 42 bytes are enough to
  // recognise the file.
  constexpr size_t kNameAt = 30, kNameLength = sizeof kFirstMember - 1;
  const std::string leftover = target + ".temp";
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link fails the regular-file test instead of
  // being followed. A file owned by another user is left alone too.
  if (::lstat(leftover.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
  // The name may have changed hands since lstat: O_NOFOLLOW refuses a link put there meanwhile,
  // and O_NONBLOCK keeps the open from hanging on a FIFO.
  vmr::files::Fd fd(::open(leftover.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat opened {};
  // Device and inode must match the lstat result, which ties the ownership and type checks above
  // to the file whose bytes are read below.
  if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
    return;
  char head[kNameAt + kNameLength];
  // A file shorter than the 42 bytes cannot hold the header and name, so it stays.
  if (vmr::files::read_full(fd.get(), head, sizeof head) != static_cast<long>(sizeof head)) return;
  // The name length is stored low byte first at offset 26: bytes 12 and 0 give 12 | 0 << 8 = 12.
  // The unsigned casts stop a byte of 0x80 or above from being sign-extended.
  const unsigned name_length = static_cast<unsigned char>(head[26]) | static_cast<unsigned char>(head[27]) << 8;
  if (std::memcmp(head, kFirstHeader, 4) != 0 || name_length != kNameLength ||
      std::memcmp(head + kNameAt, kFirstMember, kNameLength) != 0)
    return;
  ::unlink(leftover.c_str());
}

[[noreturn]] void refuse_member_size(const char* name, unsigned long long size, unsigned long long limit) {
  py::str text = py::str("Member {!r} would hold {} bytes, more than the {} bytes a member may have")
                     .format(py::str(name), size, limit);
  vmr::raise_object(PyExc_ValueError, text);
}

[[noreturn]] void refuse_file_size(unsigned long long size, unsigned long long limit) {
  py::str text = py::str("The worksheet file would hold {} bytes of members, more than the {} bytes a worksheet "
                         "file may hold")
                     .format(size, limit);
  vmr::raise_object(PyExc_ValueError, text);
}

// Works in stages: encode the members, check their sizes, build the archive in memory, then
// replace the target. A failure in the first three stages leaves the file on disk untouched.
// Python objects are handled with the interpreter lock held; encoding the metadata, compressing
// and writing release it and work on raw bytes.
void save_sheetmodel_file(py::object path, py::object json_text, py::object original, py::object present) {
  py::bytes json_utf8 = utf8_of(json_text);
  std::vector<std::pair<const char*, py::bytes>> members;
  members.emplace_back("core_version", utf8_of(bedrock_const("CORE_VERSION")));
  std::string meta;
  {
    char* p;
    Py_ssize_t n;
    PyBytes_AsStringAndSize(json_utf8.ptr(), &p, &n);
    // Base64 is applied twice, as decode_meta expects: "{}" becomes "e30=" and then "ZTMwPQ==".
    // Each pass turns 3 bytes into 4, so the member is about 16/9 of the JSON size, and it is this
    // larger size that the limits below are compared with. The pointer stays valid without the
    // lock because json_utf8 holds the bytes.
    meta = vmr::without_lock_if(n, [&] {
      std::string b1 = zipc::base64_encode(p, static_cast<std::size_t>(n));
      return zipc::base64_encode(b1.data(), b1.size());
    });
  }
  members.emplace_back("meta_data", py::bytes(meta));
  // The member has its own copy; swapping with an empty string gives the buffer back at once,
  // where clear() could keep its capacity.
  std::string().swap(meta);
  for (auto [name, stream] : {std::pair<const char*, py::object>{kOriginal, original}, {kPresent, present}}) {
    if (stream.is_none()) continue;
    // Rewinds first, so the whole stream is stored wherever the caller left its position. The
    // stream has to yield text: bytes have no encode method and would fail in utf8_of.
    stream.attr("seek")(0);
    members.emplace_back(name, utf8_of(stream.attr("read")()));
  }
  original = py::none();  // the writer lets go of the streams once they are stored
  present = py::none();

  // What the reader would refuse is not written: every file saved here opens again.
  const unsigned long long member = module_attr("SHEETMODEL_MEMBER_LIMIT_BYTES").cast<unsigned long long>();
  // Both limits are looked up on the module at each save, so a changed attribute applies from the
  // next call.
  const unsigned long long total = module_attr("SHEETMODEL_TOTAL_LIMIT_BYTES").cast<unsigned long long>();
  unsigned long long used = 0;
  std::vector<zipc::Member> plain;
  // The entries of plain point into the bytes objects owned by members, so members must stay alive
  // and unchanged until the archive is built.
  for (const auto& [name, data] : members) {
    char* p;
    Py_ssize_t n;
    PyBytes_AsStringAndSize(data.ptr(), &p, &n);
    plain.push_back({name, p, static_cast<std::size_t>(n)});
    // Compared before any compression is done; a member of exactly the limit is accepted.
    if (static_cast<unsigned long long>(n) > member) refuse_member_size(name, static_cast<unsigned long long>(n), member);
    used += static_cast<unsigned long long>(n);
  }
  if (used > total) refuse_file_size(used, total);
  bool handled = true;
  std::string archive = vmr::without_lock([&] { return zipc::write_archive(plain, handled); });
  // When the plain writer reports that it did not handle the members, its result is dropped and
  // the archive is built again from the same bytes. This is why members is cleared only
  // afterwards.
  if (!handled) archive = std::string(host_archive(members));
  // Releases the uncompressed data before the disk write. The pointers in plain are dangling from
  // here on, so it must not be used again.
  members.clear();

  const std::string target = fs_path(path);
  int err = vmr::without_lock([&] {
    int failed = vmr::files::replace_file(target, archive.data(), archive.size());
    // Cleanup waits until the new file is in place, and its outcome does not affect the save. It
    // touches no Python object, so it can run without the lock.
    if (!failed) remove_leftover_temp(target);
    return failed;
  });
  // Raised after the lock is held again, since building the exception needs it.
  if (err) raise_os_error({err, target}, path);
}

// Reverses the double Base64 of "meta_data"; empty when either step fails.
std::optional<py::object> decode_meta(py::handle b2_text) {
  Py_ssize_t n = 0;
  const char* b2 = PyUnicode_AsUTF8AndSize(b2_text.ptr(), &n);
  if (!b2) vmr::rethrow();
  std::string b1, json;
  bool plain = vmr::without_lock_if(n, [&] {
    if (!zipc::base64_decode(b2, static_cast<std::size_t>(n), b1)) return false;
    // Base64 text is pure ASCII, so a higher byte means the first pass did not yield the inner
    // encoding; the input then goes to the host's decoder.
    for (unsigned char c : b1)
      if (c >= 0x80) return false;
    return zipc::base64_decode(b1.data(), b1.size(), json);
  });
  if (plain) {
    // Two successful plain passes settle the result: bytes that are not valid UTF-8 give an empty
    // optional, with no second try through the host.
    PyObject* text = PyUnicode_DecodeUTF8(json.data(), static_cast<Py_ssize_t>(json.size()), nullptr);
    if (text) return py::reinterpret_steal<py::object>(text);
    vmr::discard_ordinary_error();
    return std::nullopt;
  }
  // Anything but plain Base64 (line breaks, blanks): the host's lenient decoder decides.
  return vmr::guard_exception(
      [&]() -> std::optional<py::object> {
        // b64decode drops characters outside its alphabet by default, so "ZTMw\nPQ==" still gives
        // "e30=" and then "{}". A Python error in either pass becomes an empty optional.
        py::object once = b64decode.get()(b2_text).attr("decode")("utf-8");
        return b64decode.get()(once).attr("decode")("utf-8");
      },
      [](py::error_already_set&) -> std::optional<py::object> { return std::nullopt; });
}

// Called when the metadata cannot be decoded, not as a version check on opening: a file from a
// newer version whose metadata decodes is loaded normally. The comparison just picks the message.
[[noreturn]] void raise_version_error(py::handle saved) {
  py::object current = bedrock_const("CORE_VERSION");
  const bool newer = vmr::is_newer_version(saved, current);
  py::str message = newer ? py::str("File was saved with a newer version {} and you have {}\n\nPlease upgrade Velmora AI "
                                    "app and try opening the file again.")
                                .format(saved, current)
                          : py::str("Could not load worksheet meta data. File was saved with version:{}\n\nPlease "
                                    "consider upgrading or re-installing Velmora AI app.")
                                .format(saved);
  vmr::raise_object(PyExc_SystemError, message);
}

// Unpacks the archive into a table of member bytes, then fills a fresh record from it. The version
// is taken first because the later error messages quote it.
py::object sheet_read(py::object path, py::object preview_only) {
  bool preview = truthy(preview_only);
  py::list ignored;
  if (preview) ignored.append(py::str(kOriginal));
  py::dict table = extract_zip(path, preview ? py::object(ignored) : py::object(py::none()));
  // Entered as None whether or not the archive has this member, so in preview the record gets an
  // empty stream with size 0 rather than None.
  if (preview) table[kOriginal] = py::none();

  py::object record = module_attr("SheetmodelFile")();
  // A missing or undecodable version becomes None and does not stop the read, unlike the metadata,
  // which is required.
  py::object saved = vmr::guard_exception(
      [&]() -> py::object { return table["core_version"].attr("decode")("utf-8"); },
      [](py::error_already_set&) -> py::object { return py::none(); });
  record.attr("saving_core_version") = saved;
  if (!table.contains("meta_data"))
    vmr::raise_object(PyExc_SystemError,
                      py::str("Could not find worksheet meta_data. File was saved with version:{}").format(saved));
  py::object b2 = table["meta_data"].attr("decode")("utf-8");
  if (!truthy(b2))
    vmr::raise_object(PyExc_SystemError,
                      py::str("Could not find worksheet meta data. File was saved with version:{}").format(saved));
  std::optional<py::object> json = decode_meta(b2);
  if (!json) raise_version_error(saved);
  // Text that decodes but is not valid JSON raises the json module's own error, not the version
  // message.
  record.attr("sheetmodel_data_dict") = json_loads.get()(*json);
  for (auto [name, stream, size] : {std::tuple{kOriginal, "original_data_bytes_io", "original_data_size"},
                                    std::tuple{kPresent, "present_data_bytes_io", "present_data_size"}}) {
    if (!table.contains(name)) continue;
    py::object content = table[name];
    // The size is in bytes, not rows or characters: "a,b\n1,2\n" gives 8. Empty content keeps the
    // 0 set by sheet_init.
    if (!content.is_none() && truthy(content)) record.attr(size) = py::int_(py::len(content));
    record.attr(stream) = content.is_none() ? bytes_io.get()() : bytes_io.get()(content);
  }
  return record;
}

}  // namespace

// sheet_read has internal linkage, so other source files reach the reader through this function.
py::object read_sheetmodel_file(py::object path, py::object preview_only) { return sheet_read(path, preview_only); }

// The argument list follows the parameter order of stats_init, so a new field has to be added at
// the same position in both. The two previews may be omitted and are then None.
void build_read_stats(vmr::ModuleContext& ctx) {
  vmr::ClassBuilder(ctx, "DiskioReadStats")
      .attr("__doc__", py::str("Read statistics of one local source: size, estimated rows, seconds to process one "
                               "megabyte, text encoding with the detector's confidence, and a preview."))
      .method({"__init__",
               {{"self"},
                {"file_size", "int"},
                {"estimated_rows", "Optional[int]"},
                {"estimated_sec_to_process_1_mb", "float"},
                {"encoding", "Optional[str]", nullptr, vmr::Check::text},
                {"encoding_confidence", "float"},
                {"preview_text", "Optional[str]", "None"},
                {"preview_df", "Any", "None"}},
               nullptr,
               vmr::typed<stats_init>(),
               "Makes the record; the seconds per megabyte and the confidence are stored as floats."})
      .method({"__str__", {{"self"}}, "str", vmr::typed<stats_str>(), "One line with every field but the previews."})
      .build();
}

// The class name is also a lookup key: sheet_read finds the class on the module as
// "SheetmodelFile" to make its record, so a rename has to be made there too.
void build_sheetmodel_file(vmr::ModuleContext& ctx) {
  vmr::ClassBuilder(ctx, "SheetmodelFile")
      .attr("__doc__", py::str("A worksheet file: a ZIP archive of the writing program's version, the worksheet JSON "
                               "(twice Base64-encoded) and optionally its original and present data as CSV. "
                               "Instances are the record of a read file."))
      .method({"__init__", {{"self"}}, nullptr, vmr::typed<sheet_init>(), "An empty record."})
      .static_method({"save_sheetmodel_file",
                      {{"path", "str", nullptr, vmr::Check::text},
                       {"sheetmodel_data_json", "str", nullptr, vmr::Check::text},
                       {"original_df_str_io", "Optional[Any]", "None"},
                       {"present_df_str_io", "Optional[Any]", "None"}},
                      "None",
                      vmr::typed<save_sheetmodel_file>(),
                      "Writes the worksheet file at `path`: built in memory, written beside it under a temporary "
                      "name of its own (removed when the save fails) and moved over it, so saves of one file at "
                      "the same time each succeed and the last one wins whole. Refuses (ValueError) members "
                      "beyond the limits the reader keeps to."})
      .static_method({"read_sheetmodel_file",
                      {{"path", "str", nullptr, vmr::Check::text}, {"preview_only", "bool", "False"}},
                      "'SheetmodelFile'",
                      vmr::typed<sheet_read>(),
                      "Reads a worksheet file (a regular file only); in preview mode the original data is left "
                      "unread."})
      .build();
}

}  // namespace diskio
