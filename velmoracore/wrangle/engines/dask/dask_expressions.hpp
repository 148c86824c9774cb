// Reading a Dask frame's expression: where it computes, what it reads, and how its partitions and
// rows are made from those of the expressions under it. The lazy engines' layer decides from these
// what a step computes at the step and what it can make here from rows it keeps.
#pragma once

#include <functional>
#include <initializer_list>

#include "wrangle.hpp"

namespace wrangle {

// The distributed client that computes `df`, or an empty object when its computations do not go
// to a cluster. A cluster's workers hold persisted partitions in their memory (and spill them to
// disk under pressure), so a frame computed once can be kept.
py::object cluster_client(py::handle df);
bool computes_on_cluster(py::handle df);
// Waits until the futures `parts` are done, on their own client.
void wait_for(py::handle parts);
// Whether the futures of a kept frame are all finished.
bool all_finished(py::handle kept);

// Calls `visit` with each expression `expr` is made of (itself too), once each, and the list of
// what that one is made of, until `visit` returns true; true when it did.
bool any_expression(py::handle expr, const std::function<bool(py::handle, py::handle)>& visit);
// Whether a Dask expression is an object of the graph given whole to a step's parts (a frame in
// memory, in_graph_once): it reads no source.
bool in_memory_leaf(py::handle expr);
// Whether a Dask expression reads anything besides partitions kept on the workers (its source
// files, the pandas frame it was made from) and the objects given whole to a step's parts.
bool reads_beyond_kept(py::handle expr);
// The keys of the partitions kept on the workers that a Dask expression reads.
py::set kept_keys(py::handle expr);
// Whether computing a Dask expression again costs more than a pass over partitions kept on the
// workers: it reads anything besides them, or reads them otherwise than partition by partition (a
// shuffle, a join, a reduction), which moves their rows between the workers each time.
bool costs_more_than_kept(py::handle expr);

// An expression Dask computes partition by partition (partition i of the result from partition i
// of each operand that is a frame), and one whose rows are made each from the same row of its
// operands (or dropped).
bool partition_wise(py::handle expr);
bool row_wise(py::handle expr);

enum class Reach { none, partition_wise, other };
constexpr int kMaxExpressionDepth = 2000;
// How `expr` reads the expression named `target`: not at all, only through partition-wise
// expressions, or otherwise. With `by_rows`, only through row-wise expressions that read nothing
// else. `found` gets the target's expression.
Reach reach_of(py::handle expr, py::handle target, py::dict& memo, py::object& found, int depth, bool by_rows = false);
// The expression every row-wise path from `expr` down ends at, or None where the paths end at
// several, or at none.
py::object row_base(py::handle expr, py::dict& memo, int depth);
// The one partition of `expr`, a frame made row by row from `rows` (the expression of a pandas
// frame given to Dask as one partition), computed in this process.
py::object computed_here(py::object expr, py::handle rows);
// The one partition of the Dask frame `part` (a frame of one partition), computed in this process
// from its graph as Dask makes it for any scheduler, without the planning of a compute: the
// partition is read whole, which the plan's rewrites would not read less of.
py::object partition_computed_here(py::handle part);

// The column `values` over every row of the kept partitions it is made from, where dropna steps
// between them and it only dropped rows; an empty object where there is no such column.
py::object with_every_kept_row(py::handle values);
// `df` with each source that was given no column types (a reader of partitions) given the types it
// found when the frame was made.
py::object with_source_types(py::handle df);

// Sets the new columns `names` (texts the Dask frame `df` holds no column of) to the Dask columns
// `values`, which line up with `df` partition by partition, by an assignment that Dask's optimiser
// folds nothing into (each fold makes the frame's frame of no rows again, read or not): a
// projection that reads none of them passes below it as it is. False where it cannot (`df` is
// then as it was): set_column sets them.
bool set_new_columns(py::handle df, const py::list& names, const py::list& values);

// The Dask frame `frame` where it is a concatenation of Dask's (of frames of one type, as partitions
// read here before the source's others are): the same concatenation, whose frame of no rows is made
// from its frames' types rather than from made-up rows of each, as the optimiser asks it again for
// each projection of it. Any other frame as it is.
py::object of_one_type_concat(py::object frame);

// A Dask expression class of this module: named `name`, documented `doc`, a subclass of `base`,
// its operands `parameters` where given (else its base's), and set as the module's attribute of
// that name, as Dask's tokens and pickles find a class. Its methods are the caller's to add.
py::object dask_expression_class(const char* name, const char* doc, py::handle base,
                                 std::initializer_list<const char*> parameters = {});

}  // namespace wrangle
