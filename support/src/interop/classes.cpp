/*
 * Builds Python classes and enumerations at run time, much as a class statement does. A
 * ClassBuilder asks its metaclass for a namespace, fills it through attr() and the method helpers,
 * and build() calls the metaclass with it and binds the result in the ModuleContext. The enum
 * builders put their members and ready-made methods into that same namespace, so everything must
 * be added before build().
 */
#include "velmoracore/support/interop/classes.hpp"

#include <string_view>

#include "velmoracore/support/interop/errors.hpp"

namespace vmr {

// name_ is read from module_, since the parameter has been moved from by then; module_ must
// therefore be initialised before name_.
ModuleContext::ModuleContext(py::module_ module)
    : module_(std::move(module)), name_(py::str(module_.attr("__name__")).cast<std::string>()) {}

void ModuleContext::bind(const char* name, py::handle value) {
  module_.attr(name) = value;
  scope_.add(name, value);
}

void ModuleContext::bind_imports(std::initializer_list<Imported> names) {
  for (const Imported& name : names) {
    py::object value = py::module_::import(name.module);
    // An entry without attr binds the module itself, one with attr binds that attribute of it.
    if (name.attr) value = value.attr(name.attr);
    bind(name.as, value);
  }
}

py::object ModuleContext::function(const FunctionSpec& spec, py::handle data) {
  py::object f = make_function(spec, Binding::function, name(), "", scope_, data);
  module_.attr(spec.name) = f;
  return f;
}

ClassBuilder::ClassBuilder(ModuleContext& ctx, const char* name, py::tuple bases, py::object metaclass)
    : ctx_(ctx), name_(name), bases_(std::move(bases)), metaclass_(std::move(metaclass)) {
  // An empty metaclass means plain `type`. Its __prepare__ then decides the kind of namespace: a
  // plain dict for `type`, a member-recording one for EnumMeta.
  if (!metaclass_) metaclass_ = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  ns_ = metaclass_.attr("__prepare__")(name_, bases_);
  ns_[py::str("__module__")] = py::str(ctx_.name());
  ns_[py::str("__qualname__")] = py::str(name_);
  // Holds the docstring's place; dropped at build() when no docstring was given.
  ns_[py::str("__doc__")] = py::none();
}

ClassBuilder& ClassBuilder::doc(const char* text) { return attr("__doc__", py::str(text)); }

ClassBuilder& ClassBuilder::attr(const char* name, py::object value) {
  if (std::string_view(name) == "__doc__") has_doc_ = true;
  ns_[py::str(name)] = std::move(value);
  return *this;
}

py::object ClassBuilder::function(const FunctionSpec& spec, Binding binding, py::handle data) {
  return make_function(spec, binding, ctx_.name(), name_, ctx_.scope(), data);
}

ClassBuilder& ClassBuilder::method(const FunctionSpec& spec, py::handle data) {
  return attr(spec.name, function(spec, Binding::instance_method, data));
}

ClassBuilder& ClassBuilder::static_method(const FunctionSpec& spec, py::handle data) {
  py::object wrapper = py::module_::import("builtins").attr("staticmethod")(function(spec, Binding::function, data));
  return attr(spec.name, wrapper);
}

ClassBuilder& ClassBuilder::class_method(const FunctionSpec& spec, py::handle data) {
  py::object wrapper =
      py::module_::import("builtins").attr("classmethod")(function(spec, Binding::class_method, data));
  return attr(spec.name, wrapper);
}

ClassBuilder& ClassBuilder::property(const char* name, const FunctionSpec& getter) {
  py::object prop = py::module_::import("builtins").attr("property")(
      function(getter, Binding::instance_method, py::none()));
  return attr(name, prop);
}

ClassBuilder& ClassBuilder::property(const char* name, const FunctionSpec& getter, const FunctionSpec& setter) {
  py::object prop = py::module_::import("builtins").attr("property")(
      function(getter, Binding::instance_method, py::none()), function(setter, Binding::instance_method, py::none()));
  return attr(name, prop);
}

// The placeholder must go before the metaclass reads the namespace. Without a docstring a second
// call fails with KeyError, as the key is already deleted, so build once.
py::object ClassBuilder::build() {
  if (!has_doc_ && PyObject_DelItemString(ns_.ptr(), "__doc__") < 0) rethrow();
  py::object cls = metaclass_(name_, bases_, ns_);
  ctx_.bind(name_.c_str(), cls);
  return cls;
}

namespace {

py::tuple str_enum_bases() {
  return py::make_tuple(py::module_::import("builtins").attr("str"), py::module_::import("enum").attr("Enum"));
}

// a.data is the suffix given to from_value(): value "x" and suffix " is unknown" give a ValueError
// reading "x is unknown". It has to be a text, as %U takes nothing else.
py::object from_value_body(const Args& a) {
  py::handle cls = a[0], value = a[1];
  py::object member = enum_member_equal_to(cls, value);
  if (member) return member;
  py::str message = text_form(value);
  raise(PyExc_ValueError, "%U%U", message.ptr(), a.data);
}

// The spec applies to the raw `_value_`: "red" with ">5" gives two spaces and then red.
py::object format_value_body(const Args& a) {
  PyObject* r = PyObject_Format(py::object(a[0].attr("_value_")).ptr(), a[1].ptr());
  if (!r) rethrow();
  return py::reinterpret_steal<py::object>(r);
}

py::object upper_text_body(const Args& a) {
  return a[0].attr("value").attr("upper")();
}

}  // namespace

// EnumMeta is passed explicitly because its __prepare__ returns the namespace that records
// members, which the plain dict of `type` does not. Each name is its own value, so "red" yields a
// member red equal to "red".
StrEnumBuilder::StrEnumBuilder(ModuleContext& ctx, const char* name, const std::vector<const char*>& members)
    : ClassBuilder(ctx, name, str_enum_bases(), py::module_::import("enum").attr("EnumMeta")) {
  for (const char* m : members) ns_[py::str(m)] = py::str(m);
  // The text type's own formatting, so format() and f-strings give the value as they did
  // before the host's enumerations started formatting mixed-in members as "Class.MEMBER".
  method({"__format__", {{"self"}, {"format_spec"}}, nullptr, format_value_body,
          "Formats the member's value, as the text type formats a text."});
}

// Name and value are given separately here. Two names with one value make the second an alias of
// the first, and a repeated name is refused by the enum namespace with TypeError.
StrEnumBuilder::StrEnumBuilder(ModuleContext& ctx, const char* name, const Valued& members)
    : ClassBuilder(ctx, name, str_enum_bases(), py::module_::import("enum").attr("EnumMeta")) {
  for (const auto& [member, value] : members.members_and_values) ns_[py::str(member)] = py::str(value);
  method({"__format__", {{"self"}, {"format_spec"}}, nullptr, format_value_body,
          "Formats the member's value, as the text type formats a text."});
}

StrEnumBuilder& StrEnumBuilder::from_value(const char* suffix) {
  class_method({"from_value", {{"cls"}, {"value"}}, nullptr, from_value_body,
                "The first member, in definition order, equal to `value`; ValueError when none is."},
               py::str(suffix));
  return *this;
}

StrEnumBuilder& StrEnumBuilder::upper_text_form() {
  method({"__str__", {{"self"}}, nullptr, upper_text_body, "The member's value in upper case, as a plain text."});
  return *this;
}

// Enum is the sole base, so a member holding 1 is not itself an int and does not equal 1; the
// number is read through `value`.
IntValuedEnumBuilder::IntValuedEnumBuilder(ModuleContext& ctx, const char* name,
                                           const std::vector<std::pair<const char*, long>>& members)
    : ClassBuilder(ctx, name, py::make_tuple(py::module_::import("enum").attr("Enum")),
                   py::module_::import("enum").attr("EnumMeta")) {
  for (const auto& [member, value] : members) ns_[py::str(member)] = py::int_(value);
}

// Walks the class in definition order, where aliases do not appear. Returns an empty object, with
// no Python error set, when nothing matches; a comparison that raises is passed on.
py::object enum_member_equal_to(py::handle enum_class, py::handle value) {
  for (py::handle member : enum_class) {
    int eq = PyObject_RichCompareBool(member.ptr(), value.ptr(), Py_EQ);
    if (eq < 0) rethrow();
    if (eq) return py::reinterpret_borrow<py::object>(member);
  }
  return py::object();
}

}  // namespace vmr
