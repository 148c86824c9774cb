// Save and join: the steps that reach a connection configuration.
#include <filesystem>
#include <string>
#include <system_error>

#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/files.hpp"
#include "velmoracore/support/interop/gil.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/output.hpp"
#include "velmoracore/support/interop/typed.hpp"
#include "wrangle.hpp"

namespace wrangle {
namespace {

constinit vmr::Import os_fspath{"os", "fspath"};
constinit vmr::Import os_fsencode{"os", "fsencode"};
constinit vmr::Import uuid4{"uuid", "uuid4"};
constinit vmr::Import glob_glob{"glob", "glob"};
constinit vmr::Import glob_escape{"glob", "escape"};
constinit vmr::Import shutil_rmtree{"shutil", "rmtree"};
constinit vmr::Import spark_frames{"pyspark.pandas", nullptr, vmr::Need::optional};

py::object connection_of(py::handle step) {
  py::object conf = py::reinterpret_borrow<py::object>(step).attr("get_conn_conf")();
  return ns("ConnConfFactory").attr("create_or_get")(conf);
}

bool is_instance(py::handle obj, py::handle cls) {
  int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) vmr::rethrow();
  return r == 1;
}

std::string fs_bytes(py::handle path) {
  py::bytes encoded = os_fsencode.get()(path);
  return std::string(encoded);
}

// Moves `from` over `to` (one rename on the same file system), with the lock released.
void move_over(py::handle from, py::handle to) {
  const std::string a = fs_bytes(from), b = fs_bytes(to);
  std::error_code failure = vmr::without_lock([&]() {
    std::error_code ec;
    std::filesystem::rename(a, b, ec);
    return ec;
  });
  if (failure) {
    py::object target = py::reinterpret_borrow<py::object>(to);
    errno = failure.value();
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, target.ptr());
    vmr::rethrow();
  }
}

void remove_quietly(py::handle path) {
  const std::string p = fs_bytes(path);
  vmr::without_lock([&]() {
    std::error_code ec;
    std::filesystem::remove_all(p, ec);
  });
}

// The file a save writes: "~" expanded once, here, so that the temporary file, the writer and
// the move all name the same place; a link is written through, as a plain write would.
py::str save_target(py::handle path) {
  py::object os_path = py::module_::import("os.path");
  return py::str(vmr::written_through(os_path.attr("expanduser")(os_fspath.get()(path))));
}

// Writes the frame as one CSV file beside the target, then moves it over the target, so a failed
// write leaves the old file as it was and no temporary file behind.
void save_csv(py::object df, py::object path, Eng e) {
  py::object os_path = py::module_::import("os.path");
  py::str target = save_target(path);
  py::object folder = os_path.attr("dirname")(target);
  py::str base = os_path.attr("basename")(target);
  py::str unique = py::str(py::object(uuid4.get()()).attr("hex"));
  py::str temp = os_path.attr("join")(folder, py::str(".") + base + py::str(".") + unique + py::str(".tmp"));
  try {
    py::dict k;
    if (e == Eng::SPARK) {
      // pandas on Spark writes a folder of part files: one part, then that file alone is moved.
      k["num_files"] = 1;
      df.attr("to_csv")(temp, **k);
      py::list parts = glob_glob.get()(os_path.attr("join")(glob_escape.get()(temp), "part-*"));
      if (py::len(parts) != 1) vmr::raise(PyExc_OSError, "Spark wrote %zd part files instead of one", py::len(parts));
      vmr::keep_mode_of(target, parts[0]);
      move_over(parts[0], target);
      remove_quietly(temp);
      return;
    }
    k["index"] = false;
    k["encoding"] = "utf-8";
    if (e == Eng::DASK || e == Eng::RAPIDS_DASK) k["single_file"] = true;
    df.attr("to_csv")(temp, **k);
    vmr::keep_mode_of(target, temp);
    move_over(temp, target);
  } VMR_PASS_FORCED_UNWIND catch (...) {
    remove_quietly(temp);
    throw;
  }
}

void step_save(py::object df, py::handle step) {
  py::object conf = connection_of(step);
  if (is_instance(conf, ns("DiskioConnConf"))) {
    save_csv(df, conf.attr("file_path"), engine_of(df));
  } else if (is_instance(conf, ns("InMemoryConnConf"))) {
    conf.attr("df") = df.attr("copy")();
  } else {
    py::str kind = formatted(conf.attr("conn_type"));
    vmr::raise(PyExc_SystemError, "Saving to %U can only happen on Worker Node", kind.ptr());
  }
}

// The right frame of a join with a pandas-on-Spark frame: a pandas frame handed over in memory
// is made a pandas-on-Spark one (its merge joins only its own kind); a frame of another engine is
// refused.
py::object spark_right_frame(py::object right) {
  const Eng r = engine_of(right);
  if (r == Eng::SPARK) return right;
  if (r == Eng::PANDAS) return spark_frames.get().attr("from_pandas")(right);
  py::str shown = formatted(engine_member(right));
  vmr::raise(PyExc_TypeError,
             "A pandas-on-Spark frame can be joined with a pandas or pandas-on-Spark frame only, not with a %U frame",
             shown.ptr());
}

// The first row of a pandas-on-Spark frame as a pandas frame (no rows for an empty one): pandas
// tells the type of a key of objects from its values.
py::object first_row(py::handle frame) {
  return py::reinterpret_borrow<py::object>(frame).attr("head")(1).attr("to_pandas")();
}

py::object step_join(py::object df, py::handle step) {
  py::object conf = connection_of(step);
  vmr::check_assert(is_instance(conf, ns("InMemoryConnConf")),
                    "Local velmoracore can only join in memory. Use Node for other connections");
  py::object right = conf.attr("df");
  py::object left_key = param(step, "LEFT_KEY_COLUMN_NAME");
  py::object right_key = param(step, "RIGHT_KEY_COLUMN_NAME");
  py::object technique = text_of(param(step, "JOIN_TECHNIQUE")).attr("lower")();
  py::object suffix = param(step, "JOIN_SUFFIX_FOR_OVERLAP");
  py::object summary = param(step, "JOIN_SUMMARY_COLUMN");
  Eng e = engine_of(df);
  if (e == Eng::SPARK) right = spark_right_frame(right);
  py::dict extra;
  if (e != Eng::SPARK) extra["indicator"] = summary;
  py::dict k;
  k["how"] = technique;
  k["suffixes"] = py::make_tuple(py::str(""), suffix);
  if (!equals(technique, py::str("cross"))) {
    k["left_on"] = left_key;
    k["right_on"] = right_key;
  } else if (e == Eng::DASK || e == Eng::RAPIDS_DASK || e == Eng::SPARK) {
    vmr::print(vmr::Stream::out, "Cross join is experimental and might not work.");
  }
  for (auto item : extra) k[item.first] = item.second;
  // pandas refuses to merge on keys of unlike types (whole numbers with texts); Spark would match
  // them after casting one to the other's type. pandas' merge of the first rows decides.
  if (e == Eng::SPARK) first_row(df).attr("merge")(first_row(right), **k);
  py::object merged = df.attr("merge")(right, **k);
  if (truthy(summary) && extra.contains("indicator")) {
    py::dict names;
    names["_merge"] = "_join_summary";
    py::dict rk;
    rk["columns"] = names;
    merged = merged.attr("rename")(**rk);
  }
  return merged;
}

}  // namespace

void add_io_ops(vmr::ClassBuilder& cls) {
  cls.static_method({"_step_save", {{"df", kFrame}, {"step", "Step"}}, nullptr, vmr::typed<step_save>(),
                     "Handler of SAVE: writes one CSV file (no index, UTF-8) beside the local target and moves it "
                     "over the target, or hands a copy of the frame to an in-memory configuration."})
      .static_method({"_step_join", {{"df", kFrame}, {"step", "Step"}}, nullptr, vmr::typed<step_join>(),
                      "Handler of JOIN: merges the frame with the in-memory right frame on the key columns (or "
                      "crosswise), optionally with a _join_summary column."});
}

}  // namespace wrangle
