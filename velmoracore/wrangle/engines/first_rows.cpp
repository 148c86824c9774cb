// The first rows of a lazy frame, kept here between steps (see step_engines.hpp).
//
// Each step on a lazy engine tries its work on the frame's first rows at the step, and declares its
// result's types from pandas' answer on them. Read from the frame for each step, those rows would be
// made again through every step since the frame's source: a job of its own on pandas on Spark, a
// computation of the first partition on Dask. So they are read once and kept here by frame (a Dask
// frame by its expression's name, a pandas-on-Spark frame by its internal frame, which every change
// of the frame replaces); a step that makes its rows row by row makes its result's first rows from
// its input's (run_on_lazy). On Dask a frame made row by row from the frame last kept also has its
// first rows made here, by its own tasks on them.
#include <algorithm>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

#include "dask_expressions.hpp"
#include "engine_parts.hpp"
#include "py_names.hpp"
#include "step_engines.hpp"
#include "velmoracore/support/interop/cpython.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/state.hpp"

namespace wrangle {
namespace {

// The first rows kept here live as long as the frame they are the first rows of: each entry watches
// its frame's plan (a Dask frame's expression, which Dask makes one object per name while it lives;
// a pandas-on-Spark frame's internal frame) and goes with it. What all entries hold together is
// bounded for the whole process: past the bound the entries read least lately go first.
long long first_rows_bound() {
  py::object sysconf = vmr::live_attr("os", "sysconf");  // live: a test tells of a smaller machine
  const long long pages = py::int_(sysconf("SC_PHYS_PAGES")).cast<long long>();
  const long long page = py::int_(sysconf("SC_PAGE_SIZE")).cast<long long>();
  return std::min<long long>(pages / 64 * page, 1LL << 30);
}

struct Entry {
  py::object watch;  // a weak reference to the frame's plan, which drops the entry as the plan goes
  FirstRows first;
  long long bytes = 0;
};

struct KeptRows {
  std::unordered_map<std::string, Entry> by_frame;
  std::list<std::string> order;  // keys, the one read least lately first
  long long bytes = 0;
  std::string last_dask;  // the Dask frame kept last, from which others are made here
};

KeptRows& kept() { return vmr::module_state<KeptRows>(); }

// The key a frame's rows are kept by, and for pandas on Spark the internal frame it stands for.
std::string key_of(py::handle df, Eng e, py::object* internal = nullptr) {
  if (e == Eng::SPARK) {
    py::object own = spark_internal(py::reinterpret_borrow<py::object>(df));
    if (internal) *internal = own;
    return "spark:" + std::string(py::str(builtin_id.get()(own)));
  }
  return "dask:" + std::string(py::str(expr_of(py::reinterpret_borrow<py::object>(df)).attr(dask_protocol::name)));
}

bool keyed(py::handle df, Eng e) {
  if (e == Eng::SPARK) return has_spark_internal(df);
  return e == Eng::DASK && has_expr(df);
}

void drop_entry(const std::string& key) {
  KeptRows& k = kept();
  auto found = k.by_frame.find(key);
  if (found == k.by_frame.end()) return;
  k.bytes -= found->second.bytes;
  k.order.remove(key);
  if (k.last_dask == key) k.last_dask.clear();
  // Moved out first: letting go of the rows can run Python code that reaches these entries.
  Entry gone = std::move(found->second);
  k.by_frame.erase(found);
}

void touched(const std::string& key) {
  KeptRows& k = kept();
  k.order.remove(key);
  k.order.push_back(key);
}

// The weak reference's callback: the frame's plan is gone, and its rows with it (unless the entry
// was replaced meanwhile by one watching another plan).
py::object watching(const std::string& key) {
  return py::cpp_function([key](py::handle ref) {
    if (vmr::cpython::is_finalizing()) return;
    auto found = kept().by_frame.find(key);
    if (found != kept().by_frame.end() && found->second.watch.ptr() == ref.ptr()) drop_entry(key);
  });
}

// `owner`: the plan the key was made of, or None where the frame's plan cannot be watched (the rows
// are then kept under the bound alone).
void keep_entry(const std::string& key, py::handle owner, const FirstRows& rows) {
  KeptRows& k = kept();
  const long long size = rows.rows ? rows_size(rows.rows) : 0;
  py::object watch = owner.is_none() ? py::object(py::none())
                                     : py::object(weak_ref.get()(owner, watching(key)));
  drop_entry(key);
  k.by_frame[key] = Entry{std::move(watch), rows, size};
  k.order.push_back(key);
  k.bytes += size;
  const long long bound = first_rows_bound();
  while (k.bytes > bound && k.order.size() > 1) drop_entry(k.order.front());
  if (key.rfind("dask:", 0) == 0 && k.by_frame.count(key)) k.last_dask = key;
}

// `rows` (first rows kept here, in the types the frame's partitions hold) as the one partition of an
// expression that the expression of their frame is replaced by, to make a later frame's first rows
// by its own tasks: the rows as they are (Dask's frame made of a pandas frame would copy them, hash
// every cell to name them and turn their objects into Arrow's texts where the process's setting
// asks it, which the partitions do not hold).
py::object rows_as_leaf(py::handle rows) {
  return expr_of(one_part_frame(py::reinterpret_borrow<py::object>(rows).attr("copy")(py::arg("deep") = false), false));
}

// The first rows of `part`, a lazy frame of one partition.
py::object first_rows_of_part(py::handle part) {
  // Cut whole and their columns picked here: a pick on the workers would copy the columns of the
  // whole partition first.
  return part.attr("map_partitions")(method_caller.get()("head", kFirstRows), py::arg("meta") = meta_of(part));
}

FirstRows from_part(py::object rows, Py_ssize_t part) {
  FirstRows got;
  got.part_whole = static_cast<Py_ssize_t>(py::len(rows)) < kFirstRows;
  got.rows = in_own_buffers(std::move(rows));
  got.part = part;
  return got;
}

// ---- the first partition, kept on a cluster's workers between steps ---------------------------
//
// On a cluster the first rows come out of the frame's first partition, made by every step since the
// frame was last kept. So the first partition of the frame last searched is kept on the workers, and
// the next search makes its own first partition from it, as long as everything the frame's steps
// added since works partition by partition. Anything else (a sort, a reduction, an alignment of
// partitions) makes the partition from the frame's own sources again.

struct KeptFirstPart {
  // The frame's first partition as a frame of one partition held on the workers of a cluster, the
  // name of the frame's expression, a weak reference to the client, and one to the frame's
  // expression, which lets the partition (and the hold its futures have on their client) go with
  // the frame. One entry: the partition of the frame last searched.
  py::object part, name, client, watch;
};

KeptFirstPart& kept_first_part() { return vmr::module_state<KeptFirstPart>(); }

void drop_first_part() {
  KeptFirstPart gone = std::move(kept_first_part());
  kept_first_part() = KeptFirstPart{};
}

// The kept first partition, where it is kept on `client`'s workers and that client still runs;
// else nothing is kept (a closed cluster holds no partition).
bool first_part_on(py::handle client) {
  // Held here: the calls below can run a collection that lets the entry go.
  const KeptFirstPart k = kept_first_part();
  if (!k.part) return false;
  py::object held = k.client();
  if (held.is_none() || !equals(held.attr("status"), py::str("running")) || !all_finished(k.part)) {
    if (kept_first_part().part.ptr() == k.part.ptr()) drop_first_part();
    return false;
  }
  return held.ptr() == client.ptr() && kept_first_part().part.ptr() == k.part.ptr();
}

// The first partition of `df` as a frame of one partition kept on the workers of `client`: made
// from the one kept for the frame last searched where `df` was made from that frame partition by
// partition, else from the frame's own sources.
py::object first_part_on_cluster(py::handle df, py::handle client) {
  py::object expr = expr_of(df);
  py::object name = expr_name(expr);
  py::object part;
  if (first_part_on(client)) {
    KeptFirstPart e = kept_first_part();
    if (equals(e.name, name)) return e.part;
    py::dict memo;
    py::object found;
    if (reach_of(expr, e.name, memo, found, 0) == Reach::partition_wise)
      part = as_frame(expr.attr("substitute")(found, expr_of(e.part)));
  }
  if (!part) part = df.attr("get_partition")(0);
  py::object kept_part = persisted(part.attr("optimize")(py::arg("fuse") = true));
  py::object gone = py::cpp_function([](py::handle ref) {
    if (!vmr::cpython::is_finalizing() && kept_first_part().watch.ptr() == ref.ptr()) drop_first_part();
  });
  drop_first_part();
  kept_first_part() = KeptFirstPart{kept_part, name, weak_ref.get()(client), weak_ref.get()(expr, gone)};
  return kept_part;
}

// The first rows of the first partition of `base` (an expression), fetched from the workers and
// kept here. A frame made from partitions kept already gives them at once, and nothing more is
// kept on the workers for it.
void fetch_on_cluster(py::handle base, py::handle client) {
  py::object frame = as_frame(base);
  py::object kept_part = reads_beyond_kept(base) ? first_part_on_cluster(frame, client) : frame.attr("get_partition")(0);
  keep_entry("dask:" + std::string(py::str(expr_name(base))), base,
             from_part(first_rows_of_part(kept_part).attr("compute")(), 0));
}

// The first rows of the Dask frame `df` made here from those of the frame kept last, where `df` is
// made from it row by row, by the expression's own tasks; an empty FirstRows where they cannot be
// (the frame was not made from it row by row, or its steps failed on those rows: the frame's own
// computation then makes them, and raises, as before).
FirstRows made_from_last(py::handle df) {
  KeptRows& k = kept();
  if (k.last_dask.empty()) return {};
  auto found_entry = k.by_frame.find(k.last_dask);
  if (found_entry == k.by_frame.end()) return {};
  const FirstRows base = found_entry->second.first;
  // (the frame's tasks may read the columns whose cells there are not the frame's)
  if (!rows_serve(base, py::list())) return {};
  const std::string base_key = k.last_dask;
  py::object expr = expr_of(df);
  py::dict memo;
  py::object found;
  py::str base_name(base_key.substr(5));
  if (reach_of(expr, base_name, memo, found, 0, true) != Reach::partition_wise) return {};
  py::object leaf = rows_as_leaf(base.rows);
  py::object made = vmr::guard_exception(
      [&]() -> py::object { return computed_here(expr.attr("substitute")(found, leaf), leaf); },
      [](py::error_already_set&) -> py::object { return py::object(); });
  if (!made || !vmr::is_instance(made, pandas_frame.get())) return {};
  FirstRows got{.rows = made, .part_whole = base.part_whole, .part = base.part};
  keep_entry(key_of(df, Eng::DASK), expr, got);
  return got;
}

// The first rows of the partitions of a Dask frame from `from` on, computed one partition at a
// time until `wanted` rows are there (at most kFirstRows; 1: the first partition that holds a row),
// each cut on the workers: a partition fetched whole would cross to this process for the sake of its
// first rows.
FirstRows fetch_dask(py::handle df, Py_ssize_t from, Py_ssize_t wanted = 1) {
  // The frame's sources given the types they found, so that taking one partition does not read the
  // source's first partition again to tell them.
  py::object frame = with_source_types(df);
  // A frame whose texts Dask turns into Arrow's as a partition is read (the partitions a step kept,
  // read again): its rows are cut before that conversion and converted here, as the partition's
  // conversion converts them, and not every text of the partition converted for a few rows.
  py::object converted;
  py::object expr = frame.attr("expr");
  if (engine_part(EnginePart::arrow_strings) && vmr::is_instance(expr, dask_arrow_strings.get())) {
    converted = expr.attr("operation");
    frame = as_frame(expr.attr("frame"));
  }
  const Py_ssize_t parts = py::int_(frame.attr("npartitions")).cast<Py_ssize_t>();
  FirstRows got;
  py::list pieces;
  Py_ssize_t held = 0;
  for (Py_ssize_t i = from; i < parts && held < wanted; ++i) {
    got = from_part(first_rows_of_part(frame.attr("get_partition")(i)).attr("compute")(), i);
    if (converted) got.rows = converted(got.rows);
    if (py::len(got.rows) == 0) continue;
    held += static_cast<Py_ssize_t>(py::len(got.rows));
    pieces.append(got.rows);
    if (!got.part_whole) break;
  }
  if (py::len(pieces) > 1) {
    got.rows = pandas_concat.get()(pieces).attr("iloc")[py::slice(0, wanted, 1)];
    got.part_whole = got.part_whole && held <= wanted;
  }
  return got;
}

}  // namespace

py::object in_own_buffers(py::object rows) {
  const Py_ssize_t count = static_cast<Py_ssize_t>(py::len(rows));
  py::object taken = rows.attr("take")(numpy_arange.get()(count));
  return taken.attr("set_axis")(rows.attr("index"), py::arg("axis") = 0);
}

RowsPlace rows_place(py::handle df, Eng e) {
  RowsPlace place;
  if (keyed(df, e)) place.key = key_of(df, e, &place.internal);
  return place;
}

bool rows_serve(const FirstRows& rows, py::handle reads) {
  if (!rows.rows) return false;
  if (!rows.unknown || py::len(rows.unknown) == 0) return true;
  if (!reads || reads.is_none()) return false;
  for (py::handle label : vmr::snapshot(rows.unknown))
    if (vmr::contains(reads, label)) return false;
  return true;
}

FirstRows known_first_rows(const RowsPlace& place) { return known_first_rows(place, py::handle()); }

FirstRows known_first_rows(const RowsPlace& place, py::handle reads) {
  if (place.key.empty()) return {};
  KeptRows& k = kept();
  auto found = k.by_frame.find(place.key);
  if (found == k.by_frame.end()) return {};
  // An id is reused once its object is gone: the weak reference tells the frame kept from another.
  if (place.internal && !found->second.watch.is_none() && found->second.watch().ptr() != place.internal.ptr())
    return {};
  if (!rows_serve(found->second.first, reads)) return {};
  touched(place.key);
  return found->second.first;
}

FirstRows known_first_rows(py::handle df, Eng e) { return known_first_rows(rows_place(df, e)); }

void keep_first_rows(py::handle df, Eng e, const FirstRows& rows) {
  if (!keyed(df, e) || !rows.rows) return;
  py::object internal;
  const std::string key = key_of(df, e, &internal);
  py::object owner = internal ? internal : py::object(expr_of(py::reinterpret_borrow<py::object>(df)));
  keep_entry(key, owner, rows);
}

void keep_first_rows(const RowsPlace& place, py::handle expr, const FirstRows& rows) {
  if (place.key.empty() || !rows.rows) return;
  keep_entry(place.key, place.internal ? place.internal : py::reinterpret_borrow<py::object>(expr), rows);
}

bool first_rows_found_here(py::handle df, Eng e) { return first_rows_found_here(df, e, py::handle()); }

bool first_rows_found_here(py::handle df, Eng e, py::handle reads) {
  if (known_first_rows(rows_place(df, e), reads).rows) return true;
  if (e != Eng::DASK || !keyed(df, e)) return false;
  FirstRows made = made_from_last(df);
  return made.rows && py::len(made.rows) > 0;
}

FirstRows first_rows(py::handle df, Eng e) { return first_rows(df, e, py::handle()); }

FirstRows first_rows(py::handle df, Eng e, py::handle reads) {
  FirstRows known = known_first_rows(rows_place(df, e), reads);
  if (known.rows) return known;
  if (!keyed(df, e)) return {};
  if (e == Eng::SPARK) {
    py::object rows = spark_first_rows_unnumbered(df, kFirstRows);
    if (!rows) rows = py::reinterpret_borrow<py::object>(df).attr("head")(kFirstRows).attr("to_pandas")();
    FirstRows got = from_part(std::move(rows), 0);
    keep_first_rows(df, e, got);
    return got;
  }
  FirstRows made = made_from_last(df);
  if (made.rows && py::len(made.rows) > 0) return made;
  py::object client = cluster_client(df);
  if (!client) {
    FirstRows got = fetch_dask(df, made.rows && made.part_whole ? made.part + 1 : 0);
    keep_first_rows(df, e, got);
    return got;
  }
  // A frame that shuffles partitions kept on the workers (a sort of them) is kept there first: its
  // first partition is made by the whole shuffle, which its later computations would run again.
  if (!reads_beyond_kept(expr_of(df)) && keep_on_cluster(df, e)) {
    fetch_on_cluster(expr_of(df), client);
    return known_first_rows(df, e);
  }
  // The first rows of the frame its rows are made from, then its own from them.
  py::dict memo;
  py::object expr = expr_of(df);
  py::object base = row_base(expr, memo, 0);
  if (!base.is_none() && !equals(expr_name(base), expr_name(expr))) {
    fetch_on_cluster(base, client);
    made = made_from_last(df);
    if (made.rows && py::len(made.rows) > 0) return made;
  }
  fetch_on_cluster(expr, client);
  return known_first_rows(df, e);
}

bool first_rows_made_from_input(py::handle result, py::handle input, py::handle reads) {
  if (!keyed(result, Eng::DASK) || !keyed(input, Eng::DASK)) return false;
  const FirstRows before = known_first_rows(rows_place(input, Eng::DASK), reads);
  if (!before.rows || before.texts_apart) return false;
  py::object leaf = rows_as_leaf(before.rows);
  py::object expr = expr_of(result).attr("substitute")(expr_of(input), leaf);
  py::object made = vmr::guard_exception([&]() -> py::object { return computed_here(expr, leaf); },
                                         [](py::error_already_set& e) -> py::object {
                                           if (!e.matches(PyExc_Exception)) throw;  // an interrupt goes up
                                           return py::object();
                                         });
  if (!made || !vmr::is_instance(made, pandas_frame.get())) return false;
  FirstRows got{.rows = made, .part_whole = before.part_whole, .part = before.part};
  if (before.unknown && py::len(before.unknown) > 0) {
    // (the columns whose cells are not the frame's come out as they went in, by their labels)
    for (py::handle label : vmr::snapshot(before.unknown))
      if (!vmr::contains(made.attr("columns"), label)) return false;
    got.unknown = before.unknown;
  }
  if (static_cast<Py_ssize_t>(py::len(made)) > kFirstRows) {
    got.rows = made.attr("iloc")[py::slice(0, kFirstRows, 1)];
    got.part_whole = false;
  }
  // (no rows made from a part of the first partition tell nothing of the rest of it)
  if (py::len(got.rows) == 0 && !got.part_whole) return false;
  keep_first_rows(result, Eng::DASK, got);
  return true;
}

FirstRows first_rows_across(py::handle df, Eng e) { return first_rows_across(df, e, py::handle()); }

FirstRows first_rows_across(py::handle df, Eng e, py::handle reads) {
  FirstRows known = first_rows(df, e, reads);
  if (e != Eng::DASK || !known.rows || !known.part_whole) return known;
  const Py_ssize_t held = static_cast<Py_ssize_t>(py::len(known.rows));
  if (held >= kFirstRows || known.part + 1 >= py::int_(df.attr("npartitions")).cast<Py_ssize_t>()) return known;
  FirstRows more = fetch_dask(df, known.part + 1, kFirstRows - held);
  if (!more.rows) return known;
  FirstRows got = more;
  got.unknown = known.unknown;
  if (held > 0 && py::len(more.rows) > 0) {
    py::list pieces;
    pieces.append(known.rows);
    pieces.append(more.rows);
    got.rows = pandas_concat.get()(pieces);
  } else if (py::len(more.rows) == 0) {
    got.rows = known.rows;
  }
  keep_first_rows(df, e, got);
  return got;
}

py::object first_row(py::handle df, Eng e, py::handle columns, py::handle reads) {
  FirstRows first = first_rows(df, e, reads ? reads : columns);
  py::object row;
  if (first.rows && py::len(first.rows) > 0) {
    row = first.rows.attr("iloc")[py::slice(0, 1, 1)];
  } else if (e == Eng::DASK && first.rows && first.part_whole) {
    // The first partition with rows is a later one: only its first row is computed.
    py::object frame = with_source_types(df);
    if (columns) frame = frame.attr("__getitem__")(columns);
    const Py_ssize_t parts = py::int_(frame.attr("npartitions")).cast<Py_ssize_t>();
    py::object cut = method_caller.get()("head", 1);
    for (Py_ssize_t i = first.part + 1; i < parts; ++i) {
      py::object one = frame.attr("get_partition")(i)
                           .attr("map_partitions")(cut, py::arg("meta") = meta_of(frame),
                                                   py::arg("enforce_metadata") = false)
                           .attr("compute")();
      if (py::len(one) > 0) return one;
    }
    return py::object();
  }
  if (!row) return py::object();
  return columns ? row.attr("__getitem__")(columns) : row;
}

// Kept for the date step, which fetches a kept frame's first rows in the computation it makes anyway.
py::object first_rows_of(py::handle kept_frame) {
  return first_rows_of_part(py::reinterpret_borrow<py::object>(kept_frame).attr("get_partition")(0));
}

void keep_first_rows(py::handle kept_frame, py::handle rows) {
  keep_first_rows(kept_frame, Eng::DASK, from_part(py::reinterpret_borrow<py::object>(rows), 0));
}

py::object made_up_rows(py::handle df, py::handle columns) {
  // Made from the frame's meta as it is now: the frame's own copy is kept from its first use and
  // misses the columns assigned since. (Of `columns` alone where they are given: made-up rows of
  // every column of a wide frame cost more than the work tried on them.)
  py::object typed = meta_of(df);
  if (columns && py::len(columns) > 0) typed = typed.attr("__getitem__")(columns);
  return dask_meta_nonempty.get()(typed);
}

void check_on_first_row(py::handle df, Eng e, const std::function<py::object(py::object)>& work, py::handle reads) {
  py::object row = first_row(df, e, py::handle(), reads);
  if (row) static_cast<void>(work(row));  // (no rows: pandas raises nothing for the cells of an empty frame)
}

}  // namespace wrangle
