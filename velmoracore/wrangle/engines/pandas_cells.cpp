// A lazy column's cells as pandas reads them, on Dask and pandas on Spark (see step_engines.hpp):
// where pandas on Spark holds other values than pandas (a category's code, Spark's one type per
// column), the step kinds ask these, and never tell the engines apart themselves.
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine_parts.hpp"
#include "executor.hpp"
#include "py_names.hpp"
#include "step_engines.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/state.hpp"
#include "velmoracore/support/interop/typed.hpp"

namespace wrangle {
namespace {

bool is_category(py::handle dtype) { return vmr::is_instance(dtype, pandas_categorical_dtype.get()); }

}  // namespace

bool of_pandas_on_spark(py::handle lazy) { return vmr::has_attr(lazy, "pandas_on_spark"); }

py::object missing_marks(py::handle column) {
  if (!of_pandas_on_spark(column) || !is_category(column.attr("dtype"))) return column.attr("isna")();
  // Its categorical columns answer isna with false everywhere: a missing cell is the code -1.
  PyObject* gone = PyObject_RichCompare(column.attr("cat").attr("codes").ptr(), py::int_(-1).ptr(), Py_EQ);
  if (!gone) vmr::rethrow();
  return py::reinterpret_steal<py::object>(gone);
}

bool misses_a_cell(py::handle column) { return truthy(known_at_step(missing_marks(column).attr("any")())); }

py::object spark_frame_of(py::handle column) {
  py::object internal = spark_internal_or_none(column);
  return internal.is_none() ? internal : vmr::attr_or(internal, "spark_frame", py::none());
}

py::object objects_declared(py::object column) {
  // Dask: every partition takes objects (one without a missing cell would keep Booleans, say).
  if (!of_pandas_on_spark(column)) return column.attr("astype")("object");
  // Spark holds no objects: its column stays, declared as pandas' objects.
  return declared_as_objects(std::move(column));
}

py::object first_marked(py::handle lazy, py::handle marks) {
  py::object picked = py::reinterpret_borrow<py::object>(lazy).attr("__getitem__")(marks);
  // (Dask's head reads its first partition alone unless told to go on to those after it)
  if (of_pandas_on_spark(lazy)) return known_at_step(picked.attr("head")(1));
  return known_at_step(picked.attr("head")(1, py::arg("npartitions") = -1, py::arg("compute") = false));
}

py::object values_as_pandas(py::object column) {
  if (!of_pandas_on_spark(column) || !is_category(column.attr("dtype"))) return column;
  return spark_decoded(column);
}

bool lazy_engine(Eng e) { return e == Eng::DASK || e == Eng::SPARK; }

KeptHere kept_at_step(py::handle df, py::handle per_part, py::handle into, py::handle reads) {
  py::object frame = py::reinterpret_borrow<py::object>(df);
  KeptHere kept;
  // What the pass computes: the whole frame where it keeps it; where it keeps nothing (on a cluster,
  // a frame made part by part from partitions kept already, which its later computations start
  // from anyway), only the column `per_part` reads, so that Dask computes that column's work alone.
  py::object passed = frame;
  try {
    const bool kept_now = keep_on_cluster(frame, Eng::DASK);
    if (kept_now || dask_on_cluster(frame)) {
      if (!kept_now && reads && truthy(meta_of(frame).attr("columns").attr("is_unique"))) {
        py::list read;
        read.append(reads);
        passed = frame.attr("__getitem__")(read);
      }
      // Kept on the workers, the pass reads the kept partitions there.
      kept.results = py::list(known_at_step(by_parts_of(passed, per_part, py::str("object"))).attr("tolist")());
    } else {
      kept = kept_here(frame, per_part);
    }
  } catch (py::error_already_set& err) {
    if (!err.matches(PyExc_Exception)) throw;
    // The partitions computed together raise the failure that came first in time; pandas raises for
    // the first failing cell. Computed again one by one, in order, until one fails.
    partition_results(passed, per_part);
    throw;
  }
  if (kept.frame) set_expr(frame, expr_of(kept.frame));
  if (into) set_expr(py::reinterpret_borrow<py::object>(into), expr_of(frame));
  return kept;
}

const char* engine_called(Eng e) { return e == Eng::SPARK ? "pandas on Spark" : "Dask"; }

py::list index_level_names(py::handle df) {
  // Dask's index keeps them in its meta; pandas on Spark's in its internal frame, whose index is
  // made anew, with a plan of Spark's, each time it is read.
  if (vmr::has_attr(df, dask_protocol::meta)) return listed(meta_of(df).attr("index").attr("names"));
  py::object internal = spark_internal_or_none(df);
  if (internal.is_none()) return listed(df.attr("index").attr("names"));
  py::list names;
  for (py::handle name : internal.attr("index_names")) {
    // (a label of one level is its name)
    names.append(!name.is_none() && py::len(name) == 1 ? py::object(py::reinterpret_borrow<py::object>(name)[py::int_(0)])
                                                       : py::reinterpret_borrow<py::object>(name));
  }
  return names;
}

py::str unused_label(const std::string& stem, py::handle taken) {
  py::str label(stem);
  while (vmr::contains(taken, label)) label = py::str(label + py::str("_"));
  return label;
}

py::object relabelled(py::object df, py::handle labels) {
  // pandas on Spark's own relabelling reads its columns by label, which fails where one repeats.
  if (of_pandas_on_spark(df) && !truthy(df.attr("columns").attr("is_unique"))) {
    py::list tuples;
    for (py::handle label : labels) tuples.append(py::make_tuple(label));
    return spark_labelled(df, tuples, py::reinterpret_borrow<py::list>(labels)[0]);
  }
  py::object copy = df.attr("copy")();
  copy.attr("columns") = labels;
  return copy;
}

void check_work_travels(py::handle df, py::handle work, const char* step) {
  const bool spark = of_pandas_on_spark(df);
  if (!spark && !dask_on_cluster(df)) return;  // Dask's local schedulers run it in this process
  vmr::guard_exception([&] { (spark ? spark_pickle_dumps : dask_pickle_dumps).get()(work); },
                       [&](py::error_already_set& err) {
                         py::str why = text_of(err.value());
                         vmr::raise(PyExc_ValueError, "%s with %R cannot run on %s: it cannot be sent to %s (%U)", step,
                                    work.ptr(), spark ? "pandas on Spark" : "Dask",
                                    spark ? "Spark's Python workers" : "the cluster's worker processes", why.ptr());
                       });
}

py::object part_text_accessor(py::handle part) {
  py::object dtype = part.attr("dtype");
  if (!vmr::is_instance(dtype, numpy_dtype.get()) || !equals(dtype.attr("kind"), py::str("O"))) return part.attr("str");
  try {
    return part.attr("str");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
    return py::object();
  }
}

namespace {

// The text method of one part of a lazy column, picklable by its method's name, keywords, the
// answer of a cell that is no text and whether the column is known to hold a text.
py::object text_part_call(py::handle self, py::object part) {
  py::object accessor = truthy(self.attr("texts_seen")) ? part_text_accessor(part) : py::object(part.attr("str"));
  if (accessor) return accessor.attr(py::str(self.attr("method")))(**py::dict(self.attr("keywords")));
  py::dict k;
  k["index"] = part.attr("index");
  k["name"] = part.attr("name");
  k["dtype"] = self.attr("dtype");
  return pandas_series.get()(self.attr("missing"), **k);
}

py::dict text_part_getstate(py::handle self) {
  py::dict state;
  for (const char* name : {"method", "keywords", "missing", "dtype", "texts_seen"}) state[name] = self.attr(name);
  return state;
}

// pandas' accessor judges a column by the types of its cells that are not missing (a missing one
// of any type is passed over): one cell of each type stands for the others, a present one where
// the part has one.
py::object text_kinds_call(py::handle self, py::object part) {
  // (the labels are the instance's own, which the lookups below could change: a copy is walked)
  py::tuple labels = vmr::snapshot(self.attr("labels"));
  py::list found;
  for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(labels.size()); ++i) {
    py::object column = part.attr("__getitem__")(labels[static_cast<size_t>(i)]);
    py::list cells = column.attr("tolist")();  // holds every cell while they are looked at
    py::list missing = column.attr("isna")().attr("tolist")();
    if (PyList_GET_SIZE(missing.ptr()) != PyList_GET_SIZE(cells.ptr()))
      vmr::raise(PyExc_RuntimeError, "column %R of a part tells missing cells of another length than its cells",
                 labels[static_cast<size_t>(i)].ptr());
    // Each type met: where its cell is in `found`, and whether that cell is missing.
    std::unordered_map<PyTypeObject*, std::pair<Py_ssize_t, bool>> kinds;
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(cells.ptr()); ++k) {
      PyObject* cell = PyList_GET_ITEM(cells.ptr(), k);
      const bool gone = PyList_GET_ITEM(missing.ptr(), k) == Py_True;
      auto met = kinds.find(Py_TYPE(cell));
      if (met == kinds.end()) {
        kinds.emplace(Py_TYPE(cell), std::make_pair(static_cast<Py_ssize_t>(py::len(found)), gone));
        found.append(py::make_tuple(i, py::reinterpret_borrow<py::object>(cell)));
      } else if (met->second.second && !gone) {
        met->second.second = false;
        found[static_cast<size_t>(met->second.first)] = py::make_tuple(i, py::reinterpret_borrow<py::object>(cell));
      }
    }
  }
  return pandas_series.get()(found, py::arg("dtype") = "object");
}

py::dict text_kinds_getstate(py::handle self) {
  py::dict state;
  state["labels"] = self.attr("labels");
  return state;
}

}  // namespace

py::object text_method_by_parts(py::handle column, const char* method, const py::dict& keywords, py::handle missing,
                                py::handle dtype, bool texts_seen) {
  py::object fn = text_part_class.get()();
  fn.attr("method") = py::str(method);
  fn.attr("keywords") = keywords;
  fn.attr("missing") = missing;
  fn.attr("dtype") = dtype;
  fn.attr("texts_seen") = py::bool_(texts_seen);
  return by_parts_of(column, fn, dtype);
}

void add_text_part_class(vmr::ModuleContext& ctx) {
  vmr::ClassBuilder part(ctx, "__text_part__");
  part.attr("__doc__", py::str("A text method of pandas on one part of a lazy column of objects, a part whose cells pandas' "
                               "text accessor refuses answered as pandas answers them in the whole column where the column is "
                               "known to hold a text (else refused as pandas refuses them); it travels to worker processes "
                               "as its method, keywords and answer."));
  part.method({"__call__", {{"self"}, {"part"}}, nullptr, vmr::typed<text_part_call>(),
               "The text method's answer on one part of the column."});
  part.method({"__getstate__", {{"self"}}, "dict", vmr::typed<text_part_getstate>(),
               "The method, its keywords, the answer of a cell that is no text, its type and whether the column "
               "is known to hold a text."});
  part.build();
  vmr::ClassBuilder kinds(ctx, "__text_kinds__");
  kinds.attr("__doc__", py::str("A cell of each type that one part of a lazy frame holds in each of its columns `labels`, "
                                "which pandas' text accessor judges the whole columns by; it travels to worker "
                                "processes as its labels."));
  kinds.method({"__call__", {{"self"}, {"part"}}, nullptr, vmr::typed<text_kinds_call>(),
                "The (column's position, cell) pairs of the part, one a type of cell a column holds."});
  kinds.method({"__getstate__", {{"self"}}, "dict", vmr::typed<text_kinds_getstate>(), "The columns' labels."});
  kinds.build();
}

bool first_rows_hold_text(py::handle df, Eng e, py::handle label) {
  py::list read;
  read.append(label);
  FirstRows first = first_rows(df, e, read);
  if (!first.rows) return false;
  py::object cells = first.rows.attr("__getitem__")(label);
  if (!vmr::is_instance(cells, pandas_series.get())) return false;
  py::list values = cells.attr("tolist")();  // holds every cell while they are looked at
  for (py::handle v : values)
    if (PyUnicode_Check(v.ptr())) return true;
  return false;
}

bool whole_columns_take_text(py::handle df, Eng e, const py::list& labels) {
  py::list unseen;
  for (py::handle label : vmr::snapshot(labels))
    if (!first_rows_hold_text(df, e, label)) unseen.append(label);
  if (py::len(unseen) == 0) return py::len(labels) > 0;
  // pandas on Spark holds texts alone in a column of objects, which its first rows show.
  if (of_pandas_on_spark(df)) return false;
  FirstRows first = first_rows(df, e, unseen);
  py::list kinds;
  if (first.rows && first.part_whole && first.part + 1 == py::int_(df.attr("npartitions")).cast<Py_ssize_t>()) {
    // The first rows are every row of the frame.
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(py::len(unseen)); ++i)
      for (py::handle cell : listed(first.rows.attr("__getitem__")(unseen[static_cast<size_t>(i)])))
        kinds.append(py::make_tuple(i, cell));
  } else {
    if (first.rows) {
      // Marked where they are kept now: the pass gives the frame a place of its own.
      first.texts_apart = true;
      keep_first_rows(df, e, first);
    }
    py::object fn = text_kinds_class.get()();
    fn.attr("labels") = unseen;
    kinds = kept_at_step(df, fn).results;
  }
  std::vector<py::list> cells(py::len(unseen));
  for (py::handle kind : kinds) {
    // (each a (column's position, cell) pair of the parts' own: checked, as it crossed from a worker)
    if (!PyTuple_Check(kind.ptr()) || PyTuple_GET_SIZE(kind.ptr()) != 2 || !PyLong_Check(PyTuple_GET_ITEM(kind.ptr(), 0)))
      vmr::raise(PyExc_RuntimeError, "a part's cell of a text column came back as %R", kind.ptr());
    const Py_ssize_t at = PyLong_AsSsize_t(PyTuple_GET_ITEM(kind.ptr(), 0));
    if (at < 0 || static_cast<size_t>(at) >= cells.size()) {
      if (PyErr_Occurred()) throw py::error_already_set();
      vmr::raise(PyExc_RuntimeError, "a part's cell of a text column names column %zd of %zu", at, cells.size());
    }
    cells[static_cast<size_t>(at)].append(PyTuple_GET_ITEM(kind.ptr(), 1));
  }
  for (const py::list& column : cells)
    if (!part_text_accessor(pandas_series.get()(column, py::arg("dtype") = "object"))) return false;
  return true;
}

}  // namespace wrangle
