#include <string>
#include <utility>
#include <vector>

#include "arguments.hpp"
#include "catalogue.hpp"
#include "engines.hpp"
#include "families.hpp"
#include "formulas.hpp"
#include "helpers.hpp"
#include "velmoracore/support/data/arrays.hpp"
#include "velmoracore/support/interop/classes.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/module.hpp"
#include "velmoracore/support/interop/typed.hpp"

namespace wrangle2 {
namespace {

// A method as the class is given it: its name (nullptr: the entry has no such method), its
// parameters and its declared result.
struct MethodSig {
  const char* name;
  std::vector<vmr::Param> params;
  const char* returns;
};

py::object not_implemented(const vmr::Args& a) { vmr::raise_object(PyExc_NotImplementedError, a.data); }

py::list entry_items(const Entry& e) {
  py::list params;
  for (const Triple& t : e.params)
    params.append(py::list(py::make_tuple(py::str(t.display_name), py::str(t.type_text), py::str(t.description))));
  py::list items;
  for (const char* text : {e.category, e.name, e.description, e.example, e.help_url, e.keywords})
    items.append(py::str(text));
  items.append(params);
  items.append(py::str(e.return_type));
  return items;
}

// The catalogue's description, then the method's twin (the other form of the same formula).
std::string method_doc(const Entry& e, const MethodSig& twin, bool is_column) {
  std::string doc = e.description;
  while (!doc.empty() && doc.back() == ' ') doc.pop_back();
  doc += "\n\n";
  if (twin.name) {
    doc += is_column ? "Scalar form: WrangleC2." : "Column form: WrangleC2.";
    doc += twin.name;
    doc += '.';
  } else {
    doc += "No column form.";
  }
  return doc;
}

// The methods of an entry, made from its formula's declaration: the column form is there when
// the declaration has one.
std::pair<MethodSig, MethodSig> methods_of(const Entry& e) {
  auto made = [&](bool column) -> MethodSig {
    const char* name = method_name(e.name, column);
    const BodyDef* def = find_def(name);
    if (!def) {
      if (column) return {nullptr, {}, nullptr};
      vmr::raise(PyExc_SystemError, "the %s formula declares no method %s", e.name, name);
    }
    return {def->method, def->params, def->returns};
  };
  return {made(false), made(true)};
}

void add_method(vmr::ClassBuilder& cls, const Entry& e, const MethodSig& sig, const MethodSig& twin, bool column_form) {
  vmr::Body body = find_body(sig.name);
  py::object data = py::none();
  const BodyDef* def = find_def(sig.name);
  if (body && column_form) {
    body = engine_form;  // finds the method's own body by its name
    data = py::str(sig.name);
  } else if (body && def->form && has_checks(*def->form)) {
    body = checked_scalar;  // the declaration's checks, then the form's body
    data = checked_scalar_data(*def);
  } else if (!body) {
    body = not_implemented;
    data = py::str(std::string("The ") + e.name + " formula is not available yet (WrangleC2." + sig.name + ")");
  }
  const std::string doc = method_doc(e, twin, column_form);
  cls.static_method({sig.name, sig.params, sig.returns, body, doc.c_str()}, data);
}

}  // namespace
}  // namespace wrangle2

VMR_MODULE(wrangle2, "The formula library: the catalogue of formula functions and their scalar and column forms.", ctx) {
  ctx.bind("datetime", py::module_::import("datetime").attr("datetime"));
  py::module_ typing = py::module_::import("typing");
  for (const char* name : {"Union", "Any", "TYPE_CHECKING"}) ctx.bind(name, typing.attr(name));
  ctx.bind("pd", py::module_::import("pandas"));
  vmr::make_numpy_api();  // formulas call these functions from frames without builtins
  ctx.bind("VMREng", py::module_::import("velmoracore.bedrock").attr("VMREng"));
  // The step engine's work on each batch of a pandas-on-Spark column, of a declared type, that the
  // column forms run through (velmoracore.wrangle, which stands on this module, sets it when it is
  // imported).
  ctx.bind("__step_engine_batches__", py::none());
  // Set (in its context) by a formula step that takes Spark's own plan of the whole formula or
  // none: a column form on pandas-on-Spark columns without a Spark expression for their types then
  // raises NotImplementedError instead of working on the batches.
  py::object only = py::reinterpret_steal<py::object>(PyContextVar_New("velmoracore_spark_expressions_only", Py_False));
  if (!only) throw py::error_already_set();
  ctx.bind("__spark_expressions_only__", only);

  vmr::ClassBuilder cls(ctx, "WrangleC2");
  cls.attr("__doc__", py::str("The formula library: for each catalogue entry (listed in arr_fn) a scalar form "
                              "vmr_<name> that computes one row, and where there is one a column form "
                              "vmr_<name>_fast that computes whole columns."));
  py::list arr_fn;
  cls.attr("arr_fn", arr_fn);
  // The column forms whose text worked on pandas' text accessor judges: {method: its argument's
  // position}. A lazy engine's part of a column the accessor refuses alone, where the whole column
  // takes it, is given to them as pandas' whole-column answer reads it (velmoracore.wrangle).
  py::dict text_subjects;
  for (const wrangle2::Entry& e : wrangle2::catalogue()) {
    arr_fn.append(wrangle2::entry_items(e));
    const auto [scalar, column] = wrangle2::methods_of(e);
    wrangle2::add_method(cls, e, scalar, column, false);
    if (column.name) wrangle2::add_method(cls, e, column, scalar, true);
    const wrangle2::BodyDef* def = column.name ? wrangle2::find_def(column.name) : nullptr;
    if (def && def->text_subject >= 0) text_subjects[py::str(column.name)] = py::int_(def->text_subject);
  }
  ctx.bind("__text_subjects__", text_subjects);
  // The column forms that are Spark's own expression on pandas-on-Spark columns of some types
  // (their declarations give one): a formula of these alone may be planned by Spark whole.
  py::list spark_forms;
  for (const wrangle2::Entry& e : wrangle2::catalogue()) {
    const auto [scalar, column] = wrangle2::methods_of(e);
    const wrangle2::BodyDef* def = column.name ? wrangle2::find_def(column.name) : nullptr;
    if (def && def->spark) spark_forms.append(py::str(column.name));
  }
  py::object spark_form_set = py::reinterpret_steal<py::object>(PyFrozenSet_New(spark_forms.ptr()));
  if (!spark_form_set) throw py::error_already_set();
  ctx.bind("__spark_forms__", spark_form_set);
  cls.static_method({"get_column", {{"pdx", "pd"}, {"length"}, {"dtype"}, {"value"}}, nullptr, vmr::typed<wrangle2::get_column>(),
                     "An argument of a column form as a column: a column passes (converted to dates when dtype "
                     "asks for a date type); a single value becomes `length` rows of `dtype` labelled 0 .. "
                     "length - 1."});
  cls.static_method({"get_column_n", {{"pdx", "pd"}, {"length"}, {"value"}}, nullptr, vmr::typed<wrangle2::get_column_n>(),
                     "An argument of a column form as it is: numeric column forms broadcast single values "
                     "themselves."});
  cls.static_method({"get_pdx", {{"engine", "VMREng"}}, nullptr, vmr::typed<wrangle2::get_pdx>(),
                     "The frame library the column forms build their columns with (pandas)."});
  // The formula language's own `**`, outside the catalogue (no formula calls it by name).
  cls.static_method({"__formula_power__", {{"base"}, {"exponent"}}, nullptr, wrangle2::find_body("__formula_power__"),
                     "A formula's base ** exponent: the host's power, refused (OverflowError) where its exact result "
                     "would pass the bound of a cell, as POWER's is."});
  cls.build();
  wrangle2::add_partition_runner(ctx);
  // The families of formulas one table declares each, by their formulas' names (what tests walk).
  py::dict families;
  auto names = [](const std::vector<const char*>& of) {
    py::list out;
    for (const char* name : of) out.append(py::str(name));
    return py::tuple(out);
  };
  families["date fields"] = names(wrangle2::date_field_formulas());
  families["case rules"] = names(wrangle2::case_rule_formulas());
  families["class tests"] = names(wrangle2::class_test_formulas());
  ctx.bind("__formula_families__", families);
}
