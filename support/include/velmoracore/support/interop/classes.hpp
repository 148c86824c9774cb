// Building the system's classes through the host's own type machinery: plain classes with
// `type`, abstract classes with `abc.ABCMeta`, string enumerations with `enum`, exception classes.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "velmoracore/support/interop/function.hpp"
#include "velmoracore/support/interop/py.hpp"

namespace vmr {

// One extension module being built: its name, its module object and the scope in which the
// annotations and defaults of its functions are evaluated.
class ModuleContext {
 public:
  explicit ModuleContext(py::module_ module);
  const char* name() const { return name_.c_str(); }
  py::module_& module() { return module_; }
  Scope& scope() { return scope_; }
  // Binds `value` in the module and in the annotation scope.
  void bind(const char* name, py::handle value);
  // Makes a module-level function from `spec` and binds it in the module.
  py::object function(const FunctionSpec& spec, py::handle data = py::none());
  // One name the module takes from another module when it loads.
  struct Imported {
    const char* module;
    const char* attr;  // nullptr: the module itself
    const char* as;
  };
  // Imports and binds each name, in the order given; a failing import fails the module's import.
  void bind_imports(std::initializer_list<Imported> names);

 private:
  py::module_ module_;
  std::string name_;
  Scope scope_;
};

class ClassBuilder {
 public:
  // `bases` empty: the class derives from object only.
  ClassBuilder(ModuleContext& ctx, const char* name, py::tuple bases = py::tuple(),
               py::object metaclass = py::object());

  ClassBuilder& attr(const char* name, py::object value);
  // The class's docstring; it stands where a class statement puts it (after __qualname__).
  ClassBuilder& doc(const char* text);
  ClassBuilder& method(const FunctionSpec& spec, py::handle data = py::none());
  ClassBuilder& static_method(const FunctionSpec& spec, py::handle data = py::none());
  ClassBuilder& class_method(const FunctionSpec& spec, py::handle data = py::none());
  ClassBuilder& property(const char* name, const FunctionSpec& getter);
  ClassBuilder& property(const char* name, const FunctionSpec& getter, const FunctionSpec& setter);

  // Makes the class, binds it in the module (and the annotation scope) and returns it.
  py::object build();

  const std::string& qualname() const { return name_; }
  py::object function(const FunctionSpec& spec, Binding binding, py::handle data);

 protected:
  ModuleContext& ctx_;
  std::string name_;
  py::tuple bases_;
  py::object metaclass_;
  py::object ns_;  // the class namespace, in definition order
  bool has_doc_ = false;
};

// A string enumeration: bases `str` then `Enum`, each member's value the text of its name.
// Members come first in the namespace; methods added afterwards follow them.
class StrEnumBuilder : public ClassBuilder {
 public:
  StrEnumBuilder(ModuleContext& ctx, const char* name, const std::vector<const char*>& members);
  // Members whose values are texts of their own (display texts) instead of their names.
  struct Valued {
    std::vector<std::pair<const char*, const char*>> members_and_values;
  };
  StrEnumBuilder(ModuleContext& ctx, const char* name, const Valued& members);
  StrEnumBuilder& doc(const char* text) {
    ClassBuilder::doc(text);
    return *this;
  }
  // `from_value(value)`: the first member equal to `value`, else ValueError with the text form of
  // `value` followed by `suffix`.
  StrEnumBuilder& from_value(const char* suffix);
  // `__str__`: the member's value upper-cased, as a plain text.
  StrEnumBuilder& upper_text_form();
};

// A plain enumeration of the host (`enum.Enum`, no mixed-in type) with integer values: members
// equal only themselves, their text form is "Class.MEMBER", no `from_value`.
class IntValuedEnumBuilder : public ClassBuilder {
 public:
  IntValuedEnumBuilder(ModuleContext& ctx, const char* name,
                       const std::vector<std::pair<const char*, long>>& members);
};

// The first member of `enum_class` (in definition order) equal to `value`, or an empty object.
py::object enum_member_equal_to(py::handle enum_class, py::handle value);

}  // namespace vmr
