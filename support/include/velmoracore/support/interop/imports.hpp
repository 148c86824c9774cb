// The import cache: Python modules and attributes the C++ code calls, looked up on first use and
// kept as strong references in the module state of the extension module that asked for them.
//
//   constinit vmr::Import pandas_series{"pandas", "Series"};
//   constinit vmr::Import cupy{"cupy", nullptr, vmr::Need::optional};
//   py::handle Series = pandas_series.get();          // ImportError/AttributeError when missing
//   if (py::handle cp = cupy.get_optional()) ...      // empty when CuPy cannot be imported
//
// Entries are declared at namespace scope (constant-initialised, no constructor runs at load).
// `reset_import_cache()` (in Python: the module's `__reset_import_cache__()`) drops every entry, so tests that replace a module in
// sys.modules are seen on the next use. Where a name must be looked up at each call so that a
// caller can replace it (a parser or SDK entry point a test swaps), use `import_module` and
// `live_attr` instead and say so beside the call.
#pragma once

#include "velmoracore/support/interop/py.hpp"

namespace vmr {

enum class Need : unsigned char { required, optional };

class Import {
 public:
  constexpr Import(const char* module, const char* attr = nullptr, Need need = Need::required)
      : module_(module), attr_(attr), need_(need) {}
  Import(const Import&) = delete;
  Import& operator=(const Import&) = delete;

  // The module, or its attribute (a dotted path such as "api.types.is_list_like" is followed).
  // A required entry raises the import's own error; an optional one raises it too (use
  // get_optional to test for it).
  py::handle get();
  PyObject* ptr() { return get().ptr(); }
  // The value, or an empty handle when the module cannot be imported (an optional entry's
  // ImportError is swallowed; any other error still raises).
  py::handle get_optional();
  bool available() { return static_cast<bool>(get_optional()); }

  const char* module_name() const { return module_; }
  const char* attr_name() const { return attr_; }
  bool optional() const { return need_ == Need::optional; }

 private:
  friend void reset_import_cache();
  py::handle load(bool swallow_missing);

  const char* module_;
  const char* attr_;
  Need need_;
  PyObject* value_ = nullptr;  // strong reference; owned through the module state's registry
  bool missing_ = false;       // an optional module that could not be imported
};

// Drops every cached entry of this extension module (a test hook; the next use imports again).
void reset_import_cache();

// The module from sys.modules at the moment of the call, imported when it is not there yet.
// Imports here never go through the caller's `__import__`: formulas are evaluated with an empty
// `__builtins__`, and the C-API's usual import looks `__import__` up in the calling frame.
py::object import_module(const char* name);
// The same as a new reference, or nullptr with the import's error set.
PyObject* import_module_ref(const char* name);
// The pointer a capsule named `name` ("package.module.attribute") holds, as PyCapsule_Import gives
// it, or nullptr with the error set; its module is imported as import_module does, so a capsule
// (datetime's C API) is found from a formula's frame too, where PyCapsule_Import would fail.
void* import_capsule(const char* name);
// `module.attr` looked up at the moment of the call, for names a caller or test may replace
// (a parser a test swaps, an SDK session class).
py::object live_attr(const char* module, const char* attr);

// An attribute or keyword name as an interned host text, made at its first use and kept for the
// process (as the interpreter keeps its own interned texts): a lookup by it makes and hashes no
// text at each call, as `obj.attr("name")` does. Declared at namespace scope, as Import is; read
// with the interpreter lock held.
//
//   constinit vmr::Name dtype_name{"dtype"};
//   py::object dtype = col.attr(dtype_name.get());
class Name {
 public:
  constexpr explicit Name(const char* text) : text_(text) {}
  Name(const Name&) = delete;
  Name& operator=(const Name&) = delete;
  // The interned text; the host's MemoryError when it cannot be made (tried again at the next use).
  py::handle get() {
    if (!value_) {
      value_ = PyUnicode_InternFromString(text_);
      if (!value_) throw py::error_already_set();
    }
    return value_;
  }

 private:
  const char* text_;
  PyObject* value_ = nullptr;  // never released: interned texts live as long as the interpreter
};

}  // namespace vmr
