// Save and join: the steps that reach a connection configuration.
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/files.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/output.hpp"
#include "velmoracore/support/interop/typed.hpp"
#include "executor.hpp"
#include "py_names.hpp"
#include "wrangle.hpp"

namespace wrangle {
namespace {

py::object connection_of(py::handle step) {
  py::object conf = py::reinterpret_borrow<py::object>(step).attr("get_conn_conf")();
  return ns("ConnConfFactory").attr("create_or_get")(conf);
}

bool is_instance(py::handle obj, py::handle cls) {
  int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) vmr::rethrow();
  return r == 1;
}

// The file a save writes: "~" expanded once, here, so that the new file and the move name the
// same place.
py::object save_target(py::handle path) {
  return py::reinterpret_borrow<py::object>(os_expanduser.get())(os_fspath.get()(path));
}

// Writes the frame as one CSV file beside the target (a link there is written through), then
// moves it over the target, so a failed write leaves the old file as it was and nothing behind.
void save_csv(py::object df, py::object path, Eng e) {
  py::object target = save_target(path);
  if (e == Eng::SPARK) {
    // pandas on Spark writes a folder of part files, by name: into a private folder beside the
    // target, one part, which alone is then moved.
    vmr::FolderBeside folder(target);
    py::str written = folder.inside("csv");
    py::dict k;
    k["num_files"] = 1;
    df.attr("to_csv")(written, **k);
    py::list parts = glob_glob.get()(py::reinterpret_borrow<py::object>(os_path_join.get())(glob_escape.get()(written), "part-*"));
    if (py::len(parts) != 1) vmr::raise(PyExc_OSError, "Spark wrote %zd part files instead of one", py::len(parts));
    folder.commit(parts[0]);
    return;
  }
  py::dict k;
  k["index"] = false;
  k["encoding"] = "utf-8";
  if (e == Eng::DASK || e == Eng::RAPIDS_DASK) {
    // Dask opens its file by name: a private folder beside the target holds it.
    k["single_file"] = true;
    vmr::FolderBeside folder(target);
    py::str written = folder.inside("data");
    df.attr("to_csv")(written, **k);
    folder.commit(written);
    return;
  }
  vmr::FileBeside out(target);
  df.attr("to_csv")(out.file(), **k);
  out.commit();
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

}  // namespace

namespace {

// The kinds of join pandas' merge knows, as its keyword `how` takes them.
constexpr const char* kJoinTechniques[] = {"left", "right", "outer", "inner", "cross"};

// A technique pandas does not know is refused before any frame is read, with the techniques listed
// (pandas' own words name none, and on some frames it fails inside its merge); as ValueError, as
// pandas refuses it.
void check_join_technique(py::handle technique) {
  for (const char* t : kJoinTechniques)
    if (equals(technique, py::str(t))) return;
  py::list choices;
  for (const char* t : kJoinTechniques) choices.append(py::str(t));
  py::str listed = py::str(", ").attr("join")(choices);
  vmr::raise(PyExc_ValueError, "Unknown join technique %U (the techniques are: %U)", technique.ptr(), listed.ptr());
}

}  // namespace

JoinArgs join_args_of(py::handle step) {
  py::object left_key = param(step, "LEFT_KEY_COLUMN_NAME");
  py::object right_key = param(step, "RIGHT_KEY_COLUMN_NAME");
  py::str technique = py::str(text_of(param(step, "JOIN_TECHNIQUE")).attr("lower")());
  check_join_technique(technique);
  py::object suffix = param(step, "JOIN_SUFFIX_FOR_OVERLAP");
  py::object summary = param(step, "JOIN_SUMMARY_COLUMN");
  JoinArgs a{left_key, right_key, technique, equals(technique, py::str("cross")), py::dict()};
  py::dict& k = a.merge_kw;
  k["how"] = technique;
  k["suffixes"] = py::make_tuple(py::str(""), suffix);
  if (!a.cross) {
    k["left_on"] = left_key;
    k["right_on"] = right_key;
  }
  k["indicator"] = summary;
  return a;
}

py::object join_right_of(py::handle step) { return connection_of(step).attr("df"); }

namespace {

py::object step_join(py::object df, py::handle step) {
  py::object conf = connection_of(step);
  vmr::check_assert(is_instance(conf, ns("InMemoryConnConf")),
                    "Local velmoracore can only join in memory. Use Node for other connections");
  py::object right = conf.attr("df");
  // pandas' words for it name no connection: they go inside ours, under pandas' type.
  if (right.is_none())
    vmr::raise(PyExc_TypeError,
               "the join's right-hand table: its connection InMemoryConnConf(df=None) holds no table (Can only merge "
               "Series or DataFrame objects, a <class 'NoneType'> was passed): give the table to join as "
               "InMemoryConnConf(df=your_frame)");
  const JoinArgs a = join_args_of(step);
  Eng e = engine_of(df);
  if (!a.cross) {
    if (vmr::has_attr(right, "columns")) {
      py::list lk, rk;
      lk.append(a.left_key);
      rk.append(a.right_key);
      check_columns_exist(df, lk);
      check_columns_exist(right, rk);
    }
  } else if (e == Eng::DASK || e == Eng::RAPIDS_DASK || e == Eng::SPARK) {
    vmr::print(vmr::Stream::out, "Cross join is experimental and might not work.");
  }
  // (the lazy engines: the executor runs the join's declared work, the right frame the step's)
  py::object merged = lazy_engine(e) ? run_declared(df, e, step) : py::object(df.attr("merge")(right, **a.merge_kw));
  if (truthy(a.merge_kw["indicator"])) {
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
                      "crosswise), optionally with a _join_summary column; on every engine the frame pandas' merge gives."});
}

}  // namespace wrangle
