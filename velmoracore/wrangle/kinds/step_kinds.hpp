// What each step kind declares, once: the columns it reads and what it makes of its input's columns
// (a function of its parameters and the input's labels), how it makes its rows from the input's,
// what it must know at the step, where the rule of its output types lives, and how the lazy engines
// run it. The engine layer asks these (step_engines.hpp) rather than naming kinds itself.
#pragma once

#include "wrangle.hpp"

namespace wrangle {

// How a step kind makes its rows from its input's.
enum class KindRows {
  each_row,   // each row from the same row of the input (or dropped), whatever the other rows hold
  each_row_of_all_values,  // each row from the same row, by what every row's values decide (the
                           // categories, the width): known at the step
  technique,  // each_row for some of its techniques only (missing values: delete and custom)
  reordered,  // the input's rows, in another order
  gathered,   // the rows of a group made into one
  joined,     // rows of the input met with rows of another frame
  whole,      // anything: the user's code, a load, a save
};

// What a step does to the frame it is given (on the lazy engines, which can change a frame in place).
enum class GivenFrame {
  untouched,  // never changed, even where the step fails (its plan is set back)
  in_place,   // the columns it writes are set in the given frame, which is its result
  beside,     // its result is a frame of its own, and the given frame may change too (Dask's one-hot
              // makes its column categorical; the user's code may change it)
};

// What a step reads and makes of its input's columns (labels, in the input's order where they are
// the input's).
struct StepColumns {
  bool every = false;      // it reads every column, or which it reads is known only as it runs
  bool made_known = true;  // the columns it makes are known before it runs (false: the values
                           // decide them, a one-hot's categories, a split's width)
  py::list reads;          // the columns it reads
  py::list writes;         // the columns it makes or changes (known ones)
  py::list drops;          // the input's columns it leaves out
  py::dict renames;        // an input label -> its label in the result
  bool keeps_others = true;  // the columns it does not name come through as they are
};

// How a kind that works in place keeps a Dask frame on a cluster's workers with the columns it writes
// in place of the columns it reads, made in the pass that keeps it (run_declared): so the workers
// hold its answer, not what it was made of, and the computations after it do not make it again.
// What the step must know comes from each kept part (made with what the part alone tells of it),
// and the frame's first rows come back in the same computation.
struct KeptWritten {
  // Whether steps of the kind keep so, where it depends on the step and the input (null: every one).
  bool (*keeps_for)(py::handle df, py::handle step) = nullptr;
  // The work that makes each kept part (picklable, given the whole part): the part with each written
  // column in place of the column of its label it reads, where the part alone tells what its answer
  // needs (else that column as it was), and a column `into` of what surveying it needs of the part
  // (a category: a byte a row).
  py::object (*keeping)(py::handle step, Eng e, py::handle into) = nullptr;
  // The types the written columns are made in where the keeping work makes them (a pandas frame of
  // no rows of those columns), which the kept frame declares.
  py::object (*made_types)(py::handle input_types, py::handle step) = nullptr;
  // The work on a kept part (picklable): what the step must know of it, a pandas Series of objects.
  py::object (*surveying)(py::handle step, Eng e, py::handle into) = nullptr;
  // What the step knows from the kept parts' surveys (`cells`: their cells, in partition order, in
  // one list), where `kept` is the frame of the kept parts without `into`; empty where a part made so
  // is not the step's answer (the kept parts are let go, and the step runs from the given frame).
  // `made` is set where every kept part holds its answer as it was made: where the types declared
  // are the made ones, the kept frame is then the result, with no work of the kind's at the compute.
  py::object (*known)(py::handle kept, Eng e, py::handle step, const py::list& cells, bool& made) = nullptr;
};

// A kind's lazy work as the executor runs it (executor.hpp, run_declared): what it must know at the
// step, the rule of the types of the columns it writes, its pandas work on a part of the columns it
// reads, and the engine's own expression where the engine answers as pandas does. `known` is what
// the step knows once its lazy values are computed. The known of a kind that declares work on parts
// travels with that work to the engine's workers, and is a picklable value; a whole kind's (`whole`)
// stays here, with `own`, and may hold what does not travel (the join's holds the right frame).
struct LazyWork {
  // The engine's lazy values the step must know (anything else is taken as it is), after the
  // refusals pandas makes before it reads a cell; computed by the executor in one pass. Null: none.
  py::list (*at_step)(py::handle df, Eng e, py::handle step) = nullptr;
  // What the step knows from those values once computed (in at_step's order). Null: the list.
  py::object (*known)(py::handle df, Eng e, py::handle step, const py::list& computed) = nullptr;
  // The columns it writes, from the input's types (`input_types`: the frame's dtypes, a pandas
  // Series by label) and what is known: a pandas frame of no rows of those columns, in their order,
  // of the types every part's answer is given (never from a sample of rows).
  py::object (*types)(py::handle input_types, py::handle step, py::handle known) = nullptr;
  // What the pandas work takes of the step (picklable: it travels with the work).
  py::object (*params)(py::handle step, Eng e) = nullptr;
  // pandas' work on one part of the columns read: a pandas frame of the columns written, with the
  // part's rows and row labels.
  py::object (*part)(py::handle columns, py::handle params, py::handle known) = nullptr;
  // The step's result made of the engine's own expressions (`declared`: types' frame), where the
  // engine answers as pandas does; empty (or a null pointer) where it does not.
  py::object (*own)(py::object df, Eng e, py::handle step, py::handle known, py::handle declared) = nullptr;
  // The given frame changed once the plan is made, where the step works in place beside its
  // result (Dask's one-hot makes its column categorical). Null: nothing.
  void (*after)(py::handle df, Eng e, py::handle step, py::handle known) = nullptr;
  const char* called = "";  // the step as its errors name it ("one-hot")
  // Whether the steps of the kind on `df` that `step` stands for are declared so (null: every one);
  // the others keep the kind's own work of the layer.
  bool (*declared_for)(py::handle df, py::handle step) = nullptr;
  // What the step must know at the step is found in a pass over the rows the result reads again (a
  // split's width): on Dask's local schedulers the frame's partitions are kept here first, and the
  // step and its result read them, so that the source is read once; the given frame reads its own.
  bool reads_kept = false;
  // `own` makes the whole result (rows kept, dropped, reordered or gathered, another frame's columns
  // met): `types` declares every column of the result, which the plan's types must equal, and no
  // work on parts is declared (`part` may be null).
  bool whole = false;
  // Whether `whole` holds for this step of the kind, where it depends on the step (the rows kept of
  // a delete of missing values). Null: `whole` alone.
  bool (*whole_for)(py::handle step) = nullptr;
  // The frame the step works on in place of the given one, made before what it must know is found
  // (null: the given one): a frame of the step's own, whose first partitions are read here once (the
  // frame then reads them as read) where the step tries its first rows, so that the source is read
  // once and the given frame is left as it was.
  py::object (*frame)(py::object df, Eng e, py::handle step) = nullptr;
  // pandas on Spark: pandas' answer for the written column at position `column` of `declared`, in its
  // declared type, that tells Spark the kind of value a column of objects holds (texts or truth
  // values); empty (or a null pointer): the declared type tells it.
  py::object (*told)(py::handle known, py::handle declared, size_t column) = nullptr;
  // What of `known` the work on each part reads (`part`), where the step knows more than that at the
  // step (the rows it was tried on): the work carries that alone into every task, and Dask names
  // each task by it. Null: all of `known`.
  py::object (*travels)(py::handle known) = nullptr;
  // Whether `reads_kept` holds for this step on `df`, where it depends on the step and the input's
  // types (a fill whose type pandas decides by whether the column misses a cell). Null: `reads_kept`
  // alone. A kind that works in place then gives the given frame, which reads the kept partitions.
  bool (*reads_kept_for)(py::handle df, Eng e, py::handle step) = nullptr;
  // Where the input's labels repeat, the work runs on the input with a label of its own at each
  // place of a label that repeats, and on a view of the step that holds both sets of labels (its
  // functions find the places of a label they name with labels_at, executor.hpp); the result takes
  // the input's labels back. False: the kind's functions take the labels as they are.
  bool by_position = false;
  // On a Dask cluster, where the step keeps the frame on the workers, a kind that works in place
  // keeps it with its written columns made (null: with the columns it reads, as they are). `part`
  // is then given kept parts too, and gives a column it reads that is written already as it is.
  const KeptWritten* kept_written = nullptr;
};

// What a kind's type rule reads of its input's types.
enum class TypesRead {
  none,   // nothing: the types come from elsewhere (the source, the user's code) or are the rule's own
  read,   // the types of the columns it reads
  every,  // every column's (the result holds the input's columns in their types)
};

// The rule of the types of the columns a kind's result holds, from its input's (the lazy engines
// declare them before computing a row; LazyWork::types is the rule's answer where it runs so).
struct TypeRule {
  const char* rule = "";  // the rule, in words
  TypesRead reads = TypesRead::none;
  // The rule's answer reads what the kind's handler makes of the step before the executor runs it
  // (the formula as compiled), so the step alone does not give it (WrangleC.step_types).
  bool by_handler = false;
};

struct StepKind {
  const char* kind;  // its StepType name
  KindRows rows;
  // What it does to the given frame: the columns it writes (LazyWork) are set in the given frame
  // where in_place, else they come after a copy's columns, refused where the frame has one of
  // their labels, as pandas' join refuses it.
  GivenFrame given;
  // The columns, from the step's parameters and the input's labels (a list), and where given the
  // input frame (`frame`, else None), whose types and engine some kinds' columns depend on; the
  // executor reads them for the frame it is given (executor.hpp, declared_reads).
  StepColumns (*columns)(py::handle step, const py::list& input, py::handle frame);
  const LazyWork* work = nullptr;  // its lazy work as the executor runs it, where declared so
  // What this step of the kind does to the given frame, where it depends on the step (a delete of
  // missing values makes a frame of its own). Null: `given`.
  GivenFrame (*given_for)(py::handle step) = nullptr;
  // run_step runs it with the engine's handler `_step_<its name in lower case>`, fetched from the
  // engine object (a derived engine's own serves it); false: a load, which the pipeline reads itself.
  bool handled = true;
  TypeRule types;
  // What the README's table of step kinds says of it: the facade's verb that records it, and its
  // parameters with the values they accept.
  const char* verb = "";
  const char* parameters = "";
};

// Every declared kind, in StepType's order.
const StepKind* step_kinds_table(size_t& count);
// The declaration of the step's kind, or null for a kind not declared here.
const StepKind* step_kind_of(py::handle step);
// What the step reads and makes of a frame with the columns `input` (a list), or of the frame `frame`
// with those columns where it is given: every column for a kind not declared.
StepColumns step_columns(py::handle step, const py::list& input, py::handle frame = py::none());
// What the step does to the frame it is given (a kind not declared: it may change it beside its result).
GivenFrame step_given_frame(py::handle step);
// The same for a step of the declared kind `k`.
GivenFrame step_given_frame(const StepKind& k, py::handle step);
// Whether the step makes each row of its result from the same row of its input (or drops it).
bool step_made_row_by_row(py::handle step);
// The columns of a frame with labels `columns` that the filter query `query` reads, in the frame's
// order; `every` is set where it reads anything else, or the labels repeat (filtered_as_pandas.cpp).
py::list query_reads(py::handle query, py::handle columns, bool& every);

void add_step_kind_ops(vmr::ClassBuilder& cls);

}  // namespace wrangle
