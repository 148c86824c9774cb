// Worksheet: the state of one data tab (frames, steps, activity log, column view state, sampling
// settings) and its busy flag.
#include <vector>

#include "sheetmodel.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/typed.hpp"

namespace sheetmodel {
namespace {

// Implements the Python class Worksheet as free functions that take the instance as `self` and
// keep their state in its named fields, so nothing is held on the C++ side between calls.
// Construction sets the fields the other functions read; load_df then fills the frame and appends
// to the step list, from which the load step, its connection configuration and the code for review
// are worked out at each call. The column entries are brought up to date from the current frame
// only when their update method is called. Only the busy flag is read and written under a lock.
// build_worksheet ties the functions to their Python names and signatures.
constinit vmr::Import uuid4{"uuid", "uuid4"};
constinit vmr::Import data_frame{"pandas", "DataFrame"};
constinit vmr::Import new_lock{"threading", "Lock"};
constinit vmr::Import b64decode{"base64", "b64decode"};

// How long a read or write of the busy flag waits for its lock before going ahead without it.
constexpr double kBusyLockTimeoutSec = 2.0;

// Creates each list, frame and lock anew, so two worksheets do not share them. The frames start as
// empty DataFrames rather than None, which lets row_count answer 0 before anything is loaded.
void worksheet_init(py::handle self, py::handle keep_original_df) {
  set_field(self, "sheetmodel_uuid", py::str(uuid4.get()()));
  set_field(self, "activity_log_list", py::list());
  set_field(self, "df", data_frame.get()());
  set_field(self, "original_df", data_frame.get()());
  set_field(self, "keep_original_df", keep_original_df);
  set_field(self, "step_list", py::list());
  set_field(self, "col_view_stat_list", py::list());
  set_field(self, "export_data_step", py::none());
  set_field(self, "build_model_step", py::none());
  set_field(self, "busy_internal", py::bool_(false));
  set_field(self, "busy_internal_lock", new_lock.get()());
  set_field(self, "sampling_settings", py::none());
}

// Runs `body` holding the busy lock when it can be had within the time-out, without it otherwise.
template <class Body>
auto with_busy_lock(py::handle self, Body&& body) -> decltype(body()) {
  // The lock object is read once and the same one is released later, even if the field is replaced
  // meanwhile. A threading.Lock is not re-entrant, so a body that itself used the busy property
  // would wait the full time-out.
  py::object lock = field(self, "busy_internal_lock");
  // The lock's own acquire lets other threads run while it waits.
  const bool held = truthy(lock.attr("acquire")(true, kBusyLockTimeoutSec));
  // Each way out releases the lock only when `held` is true. After a time-out the lock still
  // belongs to another thread, and a threading.Lock can be released by a thread that does not own
  // it, so an unconditional release would end that thread's hold.
  try {
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      if (held) lock.attr("release")();
    } else {
      // The result is stored before the release, so a value is read while the lock is still held.
      // A void body has nothing to store, hence the separate branch above.
      auto result = body();
      if (held) lock.attr("release")();
      return result;
    }
  } catch (py::error_already_set&) {
    if (held) lock.attr("release")();
    throw;
  }
}

// If another thread keeps the lock for 5 seconds, this returns after about 2 seconds with whatever
// the flag holds at that moment.
py::object busy_get(py::handle self) {
  return with_busy_lock(self, [&] { return field(self, "busy_internal"); });
}

void busy_set(py::handle self, py::handle value) {
  with_busy_lock(self, [&] { set_field(self, "busy_internal", value); });
}

// Only position 0 counts: a list of RUN_CODE then LOAD gives None. The emptiness test comes first
// because an empty list has no element 0 to read.
py::object load_step(py::handle self) {
  py::object steps = field(self, "step_list");
  if (!truthy(steps)) return py::none();
  py::object first = item(steps, py::int_(0));
  if (equal(field(first, "step_type"), step_kind("LOAD"))) return first;
  return py::none();
}

// Gives None both without a load step and when that step has no CONN_CONF parameter. Otherwise the
// stored parameter goes through the factory, so callers receive the factory's result and not the
// raw value.
py::object load_step_conn_conf(py::handle self) {
  py::object step = load_step(self);
  if (step.is_none()) return py::none();
  py::object params = field(step, "step_params");
  py::object key = step_param("CONN_CONF");
  if (!contains(params, key)) return py::none();
  return conn_conf_factory.get()(item(params, key));
}

// The secured copy is complete before the parameters are touched, so a failure in the factory or
// in copy_secure leaves the step unchanged. The write goes into the step's own parameters, so
// other holders of that step see the replacement too.
void secure_load_step(py::handle self) {
  py::object step = load_step(self);
  if (step.is_none()) return;
  py::object conf = load_step_conn_conf(self);
  if (conf.is_none()) return;
  py::object secured = conf.attr("copy_secure")();
  py::object params = field(step, "step_params");
  if (PyObject_SetItem(params.ptr(), step_param("CONN_CONF").ptr(), secured.ptr()) < 0) vmr::rethrow();
}

// Reads the first part of the frame's shape, so a frame of 3 rows and 2 columns gives 3. It needs
// a frame in `df`, which is not there after delete until another load_df.
py::object row_count(py::handle self) { return item(field(self, "df").attr("shape"), py::int_(0)); }

// Rejects None before any field changes. The step list is extended, not restarted: loading twice
// with a LOAD step each time leaves two steps, and load_step goes on returning the first one.
void load_df(py::handle self, py::handle df, py::handle step) {
  if (df.is_none()) vmr::raise(PyExc_AssertionError, "Dataframe to load = None");
  py::object frame = py::reinterpret_borrow<py::object>(df);
  py::object held_step = py::reinterpret_borrow<py::object>(step);
  // The copy is made before anything is stored, so a copy that fails leaves the worksheet as it was.
  py::object original = truthy(field(self, "keep_original_df")) ? py::object(frame.attr("copy")()) : py::object();
  set_field(self, "df", frame);
  // An empty handle, not Python's None, means that no copy was asked for. In that case original_df
  // keeps the value it had before the load.
  if (original) set_field(self, "original_df", original);
  if (!held_step.is_none()) field(self, "step_list").attr("append")(held_step);
}

// Setting the fields to None first makes sure both attributes exist when they are deleted, so a
// second call does not fail on a missing attribute. Afterwards the instance has neither field
// until load_df or a direct assignment sets it again.
void worksheet_delete(py::handle self) {
  set_field(self, "df", py::none());
  set_field(self, "original_df", py::none());
  for (const char* name : {"df", "original_df"})
    if (PyObject_DelAttrString(self.ptr(), name) < 0) vmr::rethrow();
}

// New entries for the columns no entry names. The names already present are kept in a set, so
// a frame of many columns (after one-hot encoding) costs one look-up per column.
void update_col_view_stat_list_for_new_columns(py::handle self) {
  py::object columns = field(field(self, "df"), "columns");
  py::object entries = field(self, "col_view_stat_list");
  py::object known = py::reinterpret_steal<py::object>(PySet_New(nullptr));
  if (!known) vmr::rethrow();
  std::vector<py::object> unhashable;  // names a set cannot hold, compared one by one

  // PySet_Add reports an unhashable name as a TypeError. That error is cleared, since further
  // Python calls must not run with an error pending, and the name goes to the slower list; other
  // errors are passed on.
  auto remember = [&](py::handle name) {
    if (PySet_Add(known.ptr(), name.ptr()) == 0) return;
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) vmr::rethrow();
    PyErr_Clear();
    unhashable.push_back(py::reinterpret_borrow<py::object>(name));
  };
  // The list is searched even when the set look-up simply finds nothing, because a hashable name
  // can still equal an unhashable one. While that list is empty, the set alone decides.
  auto named = [&](py::handle name) {
    int found = PySet_Contains(known.ptr(), name.ptr());
    if (found > 0) return true;
    if (found < 0) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) vmr::rethrow();
      PyErr_Clear();
    }
    for (const py::object& other : unhashable)
      if (equal(other, name)) return true;
    return false;
  };

  // Numbering continues from the number of entries, not from the highest view index they hold.
  // With entries for a and b and a frame of a, b, c and d, c gets 2 and d gets 3.
  Py_ssize_t next_index = py::len(entries);
  {
    py::object iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(entries.ptr()));
    if (!iterator) vmr::rethrow();
    while (PyObject* next = PyIter_Next(iterator.ptr())) {
      py::object entry = py::reinterpret_steal<py::object>(next);
      remember(field(entry, "col_name"));
    }
    // PyIter_Next returns null both at the end and on failure, so only the pending error tells a
    // finished list from a broken one. The same check follows the other iterator loops.
    if (PyErr_Occurred()) vmr::rethrow();
  }
  // New entries go straight into the live list, which is why the loop over the existing entries
  // has to be finished before this point.
  py::object append = entries.attr("append");
  py::object iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(columns.ptr()));
  if (!iterator) vmr::rethrow();
  while (PyObject* next = PyIter_Next(iterator.ptr())) {
    py::object name = py::reinterpret_steal<py::object>(next);
    if (named(name)) continue;
    append(make_col_view_stat(name, py::int_(next_index)));
    ++next_index;
    // Remembering the new name at once gives a label that occurs twice in the frame a single
    // entry.
    remember(name);
  }
  if (PyErr_Occurred()) vmr::rethrow();
}

// The code a RUN_CODE step runs: an encoded block is decoded, so the review shows what runs.
struct ReviewPiece {
  py::object code;
  const char* note;  // a comment line put before the code, or nullptr
};

// The block counts as encoded only when the flag is both present and truthy. For example, a stored
// cHJpbnQoMSk= with the flag set comes out as print(1) with the decoding note, and without the
// flag it is shown as stored.
ReviewPiece code_block_for_review(py::handle params) {
  py::object block = item(params, step_param("CODE_BLOCK"));
  py::object encoded_key = step_param("CODE_BLOCK_IS_ENCODED");
  const bool encoded = contains(params, encoded_key) && truthy(item(params, encoded_key));
  if (!encoded) return {py::str(block), nullptr};
  return vmr::guard_exception(
      [&]() -> ReviewPiece {
        py::object bytes = b64decode.get()(block);
        // Strict decoding turns bytes that are not valid UTF-8 into an error, which leads to the
        // fallback below, instead of quietly putting replacement characters into the shown code.
        PyObject* text = PyUnicode_FromEncodedObject(bytes.ptr(), "utf-8", "strict");
        if (!text) vmr::rethrow();
        return {py::reinterpret_steal<py::object>(text), "# Decoded from its stored Base64 form for review\n"};
      },
      [&](py::error_already_set&) -> ReviewPiece {
        return {py::str(block), "# Marked as Base64 but could not be decoded; shown as stored\n"};
      });
}

py::object get_all_custom_code_to_review(py::handle self) {
  py::object steps = field(self, "step_list");
  py::object taken = py::reinterpret_steal<py::object>(PySet_New(nullptr));
  if (!taken) vmr::rethrow();
  py::list parts;
  // Pieces are compared by their code alone, not by their note. If the same code occurs once plain
  // and once encoded, only the first occurrence is kept, with the note it had or without one.
  auto take = [&](const ReviewPiece& piece) {
    if (contains(taken, piece.code)) return;
    if (PySet_Add(taken.ptr(), piece.code.ptr()) < 0) vmr::rethrow();
    if (piece.note) parts.append(py::str(piece.note));
    parts.append(piece.code);
    parts.append(py::str("\n\n"));
  };
  py::object run_code = step_kind("RUN_CODE");
  py::object run_formula = step_kind("RUN_FORMULA");
  py::object udf_key = step_param("UDF_DEF_CODE_LIST");
  py::object iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(steps.ptr()));
  if (!iterator) vmr::rethrow();
  while (PyObject* next = PyIter_Next(iterator.ptr())) {
    py::object step = py::reinterpret_steal<py::object>(next);
    py::object kind = field(step, "step_type");
    py::object params = field(step, "step_params");
    if (equal(kind, run_code)) {
      take(code_block_for_review(params));
    } else if (equal(kind, run_formula) && contains(params, udf_key)) {
      // Each function source is taken separately, so one shared by two formulas is listed once
      // even when their lists differ otherwise. Steps of other kinds, and formulas without this
      // parameter, add nothing.
      py::object sources = item(params, udf_key);
      for (py::handle source : sources) take({py::str(source), nullptr});
    }
  }
  if (PyErr_Occurred()) vmr::rethrow();
  return py::str("").attr("join")(parts);
}

py::object get_activity_text(py::handle self, bool use_markdown) { return activity_text(self, use_markdown); }

}  // namespace

// Stores the finished class in state(), where the module's other code can reach it. The typed
// wrappers adapt the functions above to Python calls, so a changed C++ parameter list needs the
// matching signature entry changed here as well. load_step, load_step_conn_conf and row_count have
// a getter only, while busy also has a setter.
void build_worksheet(vmr::ModuleContext& ctx) {
  state().worksheet_class =
      vmr::ClassBuilder(ctx, "Worksheet")
          .attr("__doc__", py::str("The state of one data tab: the present and the loaded data frame, the recorded "
                                   "steps, the activity log, the column view state, the sampling settings and a "
                                   "busy flag. It runs no steps and reads or writes no files."))
          .method({"__init__",
                   {{"self"}, {"keep_original_df", "bool", "True"}, vmr::star_args("args"), vmr::star_kwargs("kwargs")},
                   nullptr,
                   vmr::typed<worksheet_init>(),
                   "A new, empty worksheet with an identifier of its own; further arguments are ignored."})
          .property("busy",
                    {"busy", {{"self"}}, "bool", vmr::typed<busy_get>(),
                     "Whether an operation is changing the worksheet. Reading and writing wait at most 2 seconds "
                     "for the flag's lock and then go ahead without it."},
                    {"busy", {{"self"}, {"value", "bool"}}, nullptr, vmr::typed<busy_set>(), "Sets the busy flag."})
          .property("load_step", {"load_step", {{"self"}}, "Optional[Step]", vmr::typed<load_step>(),
                                  "The first step when it is a LOAD step, else None."})
          .property("load_step_conn_conf",
                    {"load_step_conn_conf", {{"self"}}, "Optional[ConnConf]", vmr::typed<load_step_conn_conf>(),
                     "The connection configuration of the load step's CONN_CONF parameter, or None."})
          .method({"secure_load_step", {{"self"}}, nullptr, vmr::typed<secure_load_step>(),
                   "Replaces the load step's connection configuration, in place, by its copy without secrets."})
          .property("row_count", {"row_count", {{"self"}}, "int", vmr::typed<row_count>(),
                                  "The number of rows of the present data frame."})
          .method({"load_df",
                   {{"self"}, {"df"}, {"load_step", "Optional[Step]", "None"}},
                   nullptr,
                   vmr::typed<load_df>(),
                   "Takes `df` as the present frame (and a copy of it as the loaded frame when "
                   "`keep_original_df`), and appends `load_step` when given."})
          .method({"delete", {{"self"}}, nullptr, vmr::typed<worksheet_delete>(),
                   "Drops both data frames; the other fields stay."})
          .method({"update_col_view_stat_list_for_new_columns",
                   {{"self"}},
                   nullptr,
                   vmr::typed<update_col_view_stat_list_for_new_columns>(),
                   "Appends a view entry for every column of the frame that has none, numbered on from the "
                   "list's length; existing entries stay as they are."})
          .method({"get_all_custom_code_to_review",
                   {{"self"}},
                   "str",
                   vmr::typed<get_all_custom_code_to_review>(),
                   "The custom code of the steps (code blocks, decoded when stored encoded, and the user-defined "
                   "functions of formulas), each distinct piece once, in step order, each followed by an empty "
                   "line."})
          .method({"get_activity_text",
                   {{"self"}, {"use_markdown", "bool", "False"}},
                   "str",
                   vmr::typed<get_activity_text>(),
                   "The activity log, oldest entry first, as plain text or as markdown with every text "
                   "HTML-escaped and errors marked in red."})
          .method({"get_trimmed_sheetmodel_for_json",
                   {{"self"}},
                   "'Worksheet'",
                   vmr::typed<trimmed_for_json>(),
                   "The worksheet as it is written to its file: no data frames, no lock, and every configuration "
                   "in its steps replaced by its copy without secrets. The live worksheet is not changed."})
          .class_method({"json_converter",
                         {{"cls"}, {"o"}},
                         nullptr,
                         vmr::typed<json_converter>(),
                         "The JSON writer's fallback: a date-time gives its POSIX time stamp; data frames, "
                         "threads, locks and loggers give the empty text; any other object its attribute "
                         "dictionary."})
          .static_method({"create_from_dict",
                          {{"sheetmodel_dict", "Optional[dict]"}},
                          "'Worksheet'",
                          vmr::typed<worksheet_from_dict>(),
                          "Rebuilds a worksheet from its saved document; the data frames are None until the caller "
                          "assigns them."})
          .build();
}

}  // namespace sheetmodel
