// What the formula evaluation shares with the rewriting: the screen of a rewritten expression and
// the steps of the pipeline, each called through the class so a derived engine's own serve it.
#pragma once

#include "velmoracore/support/interop/classes.hpp"
#include "velmoracore/support/interop/py.hpp"

namespace wrangle {

struct FormulaShape {
  py::list row_columns;  // the names read through _vmr_row['name'], in text order (repeats kept)
};

// Refuses (RuntimeError) an expression outside the allow-list; a text that is no expression
// passes (compiling it raises the host's SyntaxError).
FormulaShape screen_formula(py::handle eval_statement, bool has_udf);

// The names of the formula's column references, in text order (repeats kept).
py::list formula_columns(py::handle formula);
// Whether the formula calls a catalogue function outside its quoted texts and column names.
bool calls_catalogue(py::handle formula);

py::str rewrite_formula(py::handle engine, py::handle row_count, py::handle formula, bool use_fast, bool has_udf);
bool formula_has_fast(py::handle formula);
py::object compile_formula(py::handle statement);
// The parsed expression (file name "<formula>") with every `*`, `**` and `%` that is not made of
// number literals alone made by the formula library's bounded form of the operator.
py::object bounded_operators_tree(py::handle statement);
py::str python_safe_name(py::str statement);

// ---- What the formula step gives the engine layer (formula_as_pandas.cpp) --------------------------

// A column-wise formula's compiled form evaluated with `df` as its frame (no built-in reachable).
py::object formula_on(py::handle code, py::handle df);
// The column pandas' formula `code` (rewritten for pandas, compiled) gives on the pandas frame
// `part`, as a step's work on a part reads it.
py::object formula_column_on(py::handle code, py::handle part);
// The formula's column on whole columns of one part, for the formula's work on a part
// (formula_parts.cpp; `self` holds the formula and what the part reads), and whether the formula reads
// its rows' positions in the frame (CREATE_INDICES): the part then takes them as the count of the rows
// before it (`before`) or as the column of the part its attribute `positions` names.
py::object formula_part_column(py::handle self, py::object part, py::handle before);
bool formula_reads_positions(py::handle formula);
// The columns of a part (df[<label>], of `only` where given) that the rewritten formula
// `statement` hands a text form as the text it works on, which pandas' text accessor judges; with
// `wrap`, the statement with each such column read through _vmr_texts (__texts_taken__).
struct TextSubjects {
  py::list labels;
  py::str statement;
};
TextSubjects text_subjects_read(py::str statement, py::handle only, bool wrap);

void add_formula_language_ops(vmr::ClassBuilder& cls);  // registry, rewriting, checks
void add_formula_eval_ops(vmr::ClassBuilder& cls);      // formula step, preview
void add_udf_ops(vmr::ClassBuilder& cls);               // UDF validation, metadata, files
void add_spark_formula_ops(vmr::ClassBuilder& cls);     // Spark helpers
void add_formula_row_class(vmr::ModuleContext& ctx);    // the picklable row function

}  // namespace wrangle
