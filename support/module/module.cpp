// velmoracore._vmrsupport: what every extension module of the package shares at run time (the
// one function type, exported through a capsule), and probes the support code's tests call.
#include <optional>
#include <stdexcept>
#include <string>

#include "exit_work.hpp"
#include "function_type.hpp"
#include "velmoracore/support/interop/cpython.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/gil.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/module.hpp"
#include "velmoracore/support/interop/state.hpp"
#include "velmoracore/support/interop/typed.hpp"

namespace vmr::support_module {
namespace {

// Keeps a strong reference to the module's own lookup function. It is empty until body() fills it,
// and lookup_function() reports that empty state as a RuntimeError.
struct State {
  py::object lookup;  // this module's _function_by_name
};
State& state() { return module_state<State>(); }

// Owns one strong reference for the code here that reports failure by returning nullptr, so each
// early return drops what it holds. The constructor and reset() take over the caller's reference
// without adding one, so a borrowed pointer must not be given to them. Copying is deleted because
// two owners would drop the same reference twice.
struct Ref {
  PyObject* o = nullptr;
  Ref() = default;
  explicit Ref(PyObject* p) : o(p) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(o); }
  void reset(PyObject* p) {
    Py_XDECREF(o);
    o = p;
  }
  // Hands the reference to the caller and leaves this empty, so the destructor does not drop it.
  PyObject* release() {
    PyObject* p = o;
    o = nullptr;
    return p;
  }
};

// METH_FASTCALL passes a bare array of borrowed arguments and checks no count, so the count is
// checked here before args[0] and args[1] are read.
PyObject* py_function_by_name(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) return PyErr_Format(PyExc_TypeError, "_function_by_name expected 2 arguments, got %zd", nargs);
  return function_by_name(args[0], args[1]);
}

PyObject* py_end_calls_for_exit(PyObject*, PyObject*) {
  if (!end_calls_for_exit()) return nullptr;
  Py_RETURN_NONE;
}

// A forked child has the forking thread only: a lock another thread held at the fork would never
// be let go there, so the child starts with a new one.
PyObject* py_renew_syntax_lock(PyObject* self, PyObject*) {
  // RLock() gives a new reference and setting the attribute takes another, so the Ref may drop its
  // own at the end. Only the module attribute is rebound: code that kept the earlier lock object
  // would go on using that one.
  Ref threading(PyImport_ImportModule("threading"));
  if (!threading.o) return nullptr;
  Ref lock(PyObject_CallMethod(threading.o, "RLock", nullptr));
  if (!lock.o || PyObject_SetAttrString(self, "_syntax_lock", lock.o) < 0) return nullptr;
  Py_RETURN_NONE;
}

// A true answer means refused, with the ImportError already set, so it becomes nullptr here;
// PyInit__vmrsupport() reads the answer the same way.
PyObject* py_refuse_other_interpreter(PyObject*, PyObject*) {
  if (refuse_other_interpreter("velmoracore")) return nullptr;
  Py_RETURN_NONE;
}

// body() fetches three of these from the module by name (_function_by_name, _renew_syntax_lock and
// _end_calls_for_exit), so renaming one means changing it there too. The double cast on the
// METH_FASTCALL entry goes through a plain function pointer because its signature differs from
// PyCFunction's.
PyMethodDef module_methods[] = {
    {"_refuse_other_interpreter", py_refuse_other_interpreter, METH_NOARGS,
     "_refuse_other_interpreter()\n--\n\nImportError in any interpreter but the process's main one, where the package "
     "cannot run."},
    {"_renew_syntax_lock", py_renew_syntax_lock, METH_NOARGS,
     "_renew_syntax_lock()\n--\n\nIn a forked child: replaces the lock the package parses expressions under."},
    {"_end_calls_for_exit", py_end_calls_for_exit, METH_NOARGS,
     "_end_calls_for_exit()\n--\n\nAt exit: gives the package calls under way on other threads a bounded time to end "
     "(Ctrl-C ends the wait), then ends the programs of those still under way."},
    {"_function_by_name", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_function_by_name)),
     METH_FASTCALL, "_function_by_name(module, qualname)\n--\n\nThe function a pickle names by module and qualified name."},
    {nullptr, nullptr, 0, nullptr},
};

// Typed-binding probes: each converted value comes back, so tests see what a body receives.
py::object probe_scalars(py::str text, double real, long long count, bool flag, std::optional<std::string> label,
                         Rest rest, Keywords keywords) {
  py::object label_value = label ? py::object(py::str(*label)) : py::object(py::none());
  return py::make_tuple(text, real, count, flag, label_value, rest.values, keywords.values);
}

// The caller passes only the first four arguments; `data` is the value given as the last argument
// where body() registers this function.
py::object probe_containers(py::dict mapping, py::list items, py::tuple fixed, int small, Data data) {
  return py::make_tuple(mapping, items, fixed, small, data.value);
}

// Where the public-API forms of the interpreter's private functions answer differently from the
// private ones: code points in range(start, stop, step) for the character functions, then the
// given ints for the integer ones. Returns (code point or int, function name) pairs.
py::object probe_cpython_fallbacks(long long start, long long stop, long long step, py::list ints) {
  namespace cp = cpython;
  py::list mismatches;
  auto note = [&](py::object what, const char* name) { mismatches.append(py::make_tuple(what, name)); };
  // A step of 0 would leave c where it is and the loop below would never end.
  if (step <= 0) raise(PyExc_ValueError, "step must be positive");
  for (long long c = start; c < stop && c <= 0x10FFFF; c += step) {
    const auto u = static_cast<Py_UCS4>(c);
    using Map = int (*)(Py_UCS4, Py_UCS4*);
    const std::pair<const char*, std::pair<Map, Map>> maps[] = {
        {"to_lower_full", {cp::to_lower_full, cp::fallback::to_lower_full}},
        {"to_upper_full", {cp::to_upper_full, cp::fallback::to_upper_full}},
        {"to_title_full", {cp::to_title_full, cp::fallback::to_title_full}},
        {"to_folded_full", {cp::to_folded_full, cp::fallback::to_folded_full}},
    };
    for (const auto& [name, fns] : maps) {
      // A full case mapping can give up to three code points. Both buffers start at zero so that
      // all three cells can be compared whatever the count: after a mapping to two code points,
      // the third cell is 0 on both sides.
      Py_UCS4 a[3] = {0, 0, 0}, b[3] = {0, 0, 0};
      const int na = fns.first(u, a), nb = fns.second(u, b);
      if (na != nb || a[0] != b[0] || a[1] != b[1] || a[2] != b[2]) note(py::int_(c), name);
    }
    if (cp::is_cased(u) != cp::fallback::is_cased(u)) note(py::int_(c), "is_cased");
    if (cp::is_case_ignorable(u) != cp::fallback::is_case_ignorable(u)) note(py::int_(c), "is_case_ignorable");
    // The fallback and the private form are compared for ASCII only; the test on c comes first, so
    // larger code points never reach the narrowing cast.
    if (c < 128 && cp::is_ascii_space(static_cast<unsigned char>(c)) !=
                       cp::fallback::is_ascii_space(static_cast<unsigned char>(c)))
      note(py::int_(c), "is_ascii_space");
  }
  for (py::handle v : ints) {
    if (!PyLong_Check(v.ptr())) raise(PyExc_TypeError, "ints must hold ints, not %R", v.ptr());
    // Compared by outcome: an ordinary failure (OverflowError) is noted and dropped.
    auto failed = [](int r) {
      // -1 is both a valid result and the error mark, so only a pending exception tells them
      // apart: the int -1 counts as converted, while 2**31, too large for a 32-bit int, counts as
      // failed.
      if (r != -1 || !PyErr_Occurred()) return false;
      discard_ordinary_error();
      return true;
    };
    const int a = cp::long_as_int(v.ptr());
    // Has to be asked before the second conversion runs: an exception left pending by the first
    // would be taken for a failure of the second.
    const bool a_failed = failed(a);
    const int b = cp::fallback::long_as_int(v.ptr());
    const bool b_failed = failed(b);
    // The flags are compared as well as the values, since a form that fails and a form that
    // converts a real -1 both return -1.
    if (a != b || a_failed != b_failed) note(py::reinterpret_borrow<py::object>(v), "long_as_int");
    const size_t bits_a = cp::long_num_bits(v.ptr());
    if (bits_a == static_cast<size_t>(-1)) rethrow();
    const size_t bits_b = cp::fallback::long_num_bits(v.ptr());
    // A fallback result of -1 with no exception pending goes on to the comparison below and is
    // noted there, because bits_a cannot be -1 at this point.
    if (bits_b == static_cast<size_t>(-1) && PyErr_Occurred()) rethrow();
    if (bits_a != bits_b) note(py::reinterpret_borrow<py::object>(v), "long_num_bits");
    if (cp::long_sign(v.ptr()) != cp::fallback::long_sign(v.ptr()))
      note(py::reinterpret_borrow<py::object>(v), "long_sign");
  }
  static const unsigned char bytes[] = {0x01, 0x80, 0xFF, 0x7F, 0x00, 0x9A, 0x33, 0xC4};
  // Runs over every prefix from empty to the whole array, 9 lengths with 4 flag combinations each,
  // so 36 comparisons. Bit 0 of flags picks little-endian and bit 1 picks signed.
  for (size_t n = 0; n <= sizeof bytes; ++n) {
    for (int flags = 0; flags < 4; ++flags) {
      const bool little = flags & 1, is_signed = flags & 2;
      py::object a = py::reinterpret_steal<py::object>(cp::long_from_bytes(bytes, n, little, is_signed));
      if (!a) rethrow();
      py::object b = py::reinterpret_steal<py::object>(cp::fallback::long_from_bytes(bytes, n, little, is_signed));
      if (!b) rethrow();
      // The case is packed into one int as n * 4 + flags. A reported 14 is 3 * 4 + 2: the first 3
      // bytes, read big-endian and signed.
      if (!a.equal(b)) note(py::int_(static_cast<long>(n * 4 + static_cast<size_t>(flags))), "long_from_bytes");
    }
  }
  return mismatches;
}

// The text helpers in both forms, for comparison: (strip_chars for each side, join_array).
py::object probe_cpython_texts(py::str text, py::str chars, py::str separator, py::list items) {
  namespace cp = cpython;
  // Ends with four pairs in a fixed order: strip left, strip right, strip both, then join. Each
  // pair has the private form's result first.
  py::list both;
  for (auto side : {cp::strip_left, cp::strip_right, cp::strip_both}) {
    py::object a = py::reinterpret_steal<py::object>(cp::strip_chars(text.ptr(), side, chars.ptr()));
    if (!a) rethrow();
    py::object b = py::reinterpret_steal<py::object>(cp::fallback::strip_chars(text.ptr(), side, chars.ptr()));
    if (!b) rethrow();
    both.append(py::make_tuple(a, b));
  }
  for (py::handle item : items)
    if (!PyUnicode_Check(item.ptr())) raise(PyExc_TypeError, "items must hold texts, not %R", item.ptr());
  // These cells are the list's own storage and hold borrowed references, so the list must not be
  // resized until both joins are done.
  PyObject* const* cells = reinterpret_cast<PyListObject*>(items.ptr())->ob_item;
  const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
  py::object a = py::reinterpret_steal<py::object>(cp::join_array(separator.ptr(), cells, n));
  if (!a) rethrow();
  py::object b = py::reinterpret_steal<py::object>(cp::fallback::join_array(separator.ptr(), cells, n));
  if (!b) rethrow();
  both.append(py::make_tuple(a, b));
  return both;
}

// What `type` defines for `name` along its method resolution order, through the host's lookup and
// through its public-API form: (found, found), None where nothing is.
py::object probe_type_lookup(py::handle type, py::str name) {
  namespace cp = cpython;
  if (!PyType_Check(type.ptr())) raise(PyExc_TypeError, "type must be a type, not %R", type.ptr());
  // A str subclass can bring its own __hash__ or __eq__, which would let a lookup run Python code;
  // an exact str cannot.
  if (!PyUnicode_CheckExact(name.ptr())) raise(PyExc_TypeError, "name must be an exact str");
  auto* t = reinterpret_cast<PyTypeObject*>(type.ptr());
  // Both results are handled as borrowed: py::handle takes no reference and the tuple adds its
  // own. A null from the host's lookup is read as not found, while a null from the fallback may
  // also be an error and is checked for one.
  PyObject* a = cp::type_lookup(t, name.ptr());
  PyObject* b = cp::fallback::type_lookup(t, name.ptr());
  if (!b && PyErr_Occurred()) rethrow();
  // A name defined as None, as list defines __hash__, looks the same here as a name that is not
  // found.
  return py::make_tuple(py::handle(a ? a : Py_None), py::handle(b ? b : Py_None));
}

// A bytes object of `data` cut to `size` by the private function and by its public-API form.
py::object probe_shrink_bytes(py::handle data, long long size) {
  namespace cp = cpython;
  if (!PyBytes_Check(data.ptr())) raise(PyExc_TypeError, "data must be bytes, not %R", data.ptr());
  if (size < 0 || size > PyBytes_GET_SIZE(data.ptr())) raise(PyExc_ValueError, "size out of range");
  py::list both;
  for (auto shrink : {cp::shrink_bytes, cp::fallback::shrink_bytes}) {
    // Each form cuts a fresh copy, because bytes objects are immutable to Python code and the
    // caller's `data` must keep its length.
    PyObject* fresh = PyBytes_FromStringAndSize(PyBytes_AS_STRING(data.ptr()), PyBytes_GET_SIZE(data.ptr()));
    if (!fresh) rethrow();
    // The pointer is passed by address since cutting may move the object; only the value left in
    // `fresh` afterwards may be used.
    if (shrink(&fresh, static_cast<Py_ssize_t>(size)) < 0) rethrow();
    both.append(py::reinterpret_steal<py::object>(fresh));
  }
  return both;
}

// The lock helpers: whether the pass ran without the lock, whether it is held again after, and
// the pass's result; a failure inside the pass reaches the caller once the lock is back.
py::object probe_without_lock(long long elements, std::optional<std::string> failure) {
  bool released = false;
  // The pass works on plain C++ values only, since it may run without the interpreter lock;
  // PyGILState_Check() may be called in either state. With 5 elements it returns 0+1+2+3+4 = 10,
  // and with none it returns 0. When `failure` is set, the exception leaves this function and no
  // tuple is made.
  const long long total = without_lock_if(static_cast<Py_ssize_t>(elements), [&] {
    released = PyGILState_Check() == 0;
    if (failure) throw std::runtime_error(*failure);
    long long sum = 0;
    for (long long i = 0; i < elements; ++i) sum += i;
    return sum;
  });
  return py::make_tuple(released, PyGILState_Check() == 1, total);
}

// Fills the new module. The function type comes first because the module exports it, and the
// syntax lock is made before the fork hook that replaces it is registered. C API failures are
// turned into C++ exceptions by rethrow(), so a failing step ends the load there, while hooks
// registered earlier stay registered.
void body(ModuleContext& ctx) {
  PyTypeObject* type = ready_function_type();
  if (!type) rethrow();
  py::module_& m = ctx.module();
  // The capsule has no destructor and stores only the address, so the object behind api() must
  // outlive every user of the capsule. The const_cast is there because PyCapsule_New takes a plain
  // void pointer.
  PyObject* capsule = PyCapsule_New(const_cast<function_api::Api*>(&api()), function_api::kCapsuleName, nullptr);
  if (!capsule) rethrow();
  m.attr("function_api") = py::reinterpret_steal<py::object>(capsule);
  m.attr("function") = py::handle(reinterpret_cast<PyObject*>(type));
  // The state's own reference keeps the function alive even if the module attribute is later
  // rebound, so lookup_function() can lend it out.
  state().lookup = m.attr("_function_by_name");
  if (!install_exit_work()) rethrow();
  // The one lock of the process under which the package's modules parse expressions (threads.hpp).
  PyObject* made = py_renew_syntax_lock(m.ptr(), nullptr);
  // `made` is only None, returned as a new reference; what matters is the `_syntax_lock` attribute
  // the call has set on the module.
  if (!made) rethrow();
  Py_DECREF(made);
  // os.register_at_fork has no way to unregister. The registered method keeps the module alive and
  // passes it as `self`, so the child's new lock lands on this same module.
  import_module("os").attr("register_at_fork")(py::arg("after_in_child") = m.attr("_renew_syntax_lock"));
  // Registered first of the package's exit hooks, it runs last of them.
  py::module_::import("atexit").attr("register")(m.attr("_end_calls_for_exit"));

  ctx.function({"_typed_probe",
               {{"text", "str"}, {"real", "float"}, {"count", "int"}, {"flag", "bool"}, {"label", "Optional[str]", "None"},
                star_args("rest"), star_kwargs("keywords")},
               "tuple",
               typed<probe_scalars>(),
               "Returns its arguments as the typed binding converts them (a test probe)."});
  // The final py::str is the function's data, not a default: it reaches the Data parameter of
  // probe_containers().
  ctx.function({"_typed_containers_probe",
               {{"mapping", "dict"}, {"items", "list"}, {"fixed", "tuple"}, {"small", "int"}},
               "tuple",
               typed<probe_containers>(),
               "Returns its arguments and the function's data as the typed binding converts them (a test probe)."},
               py::str("probe data"));
  ctx.function({"_cpython_fallback_mismatches",
               {{"start", "int"}, {"stop", "int"}, {"step", "int"}, {"ints", "list"}},
               "list",
               typed<probe_cpython_fallbacks>(),
               "Where the public-API forms of the interpreter's private functions differ from them (a test probe)."});
  ctx.function({"_without_lock_probe",
                {{"elements", "int"}, {"failure", "Optional[str]", "None"}},
                "tuple",
                typed<probe_without_lock>(),
                "Runs a pass of `elements` steps through the lock helpers (a test probe)."});
  ctx.function({"_cpython_shrink_bytes", {{"data", "bytes"}, {"size", "int"}}, "list", typed<probe_shrink_bytes>(),
                "A bytes object cut by the private function and by its public-API form (a test probe)."});
  ctx.function({"_cpython_type_lookup", {{"type", "type"}, {"name", "str"}}, "tuple", typed<probe_type_lookup>(),
                "What a type defines for a name, by the host's lookup and by its public-API form (a test probe)."});
  ctx.function({"_cpython_text_forms",
               {{"text", "str"}, {"chars", "str"}, {"separator", "str"}, {"items", "list"}},
               "list",
               typed<probe_cpython_texts>(),
               "strip and join results of the private functions beside their public-API forms (a test probe)."});
}

}  // namespace

PyObject* lookup_function() {
  PyObject* f = state().lookup.ptr();
  if (!f) PyErr_SetString(PyExc_RuntimeError, "velmoracore._vmrsupport is not loaded");
  return f;
}

// Walks the qualified name one part at a time, with `owner` holding the object reached so far. For
// "Outer.method", Outer comes from the module by plain attribute lookup, and method, the last
// part, is read from the __dict__ of the class Outer. A nested function's name such as
// "f.<locals>.g" fails with AttributeError at "<locals>". The result is not checked to be a
// function.
PyObject* function_by_name(PyObject* module, PyObject* qualname) {
  if (!PyUnicode_Check(module) || !PyUnicode_Check(qualname))
    return PyErr_Format(PyExc_TypeError, "module and qualified name must be texts, not %R and %R", module, qualname);
  // sys.modules first (the common case, and much cheaper than an import statement's machinery).
  Ref owner(PyImport_GetModule(module));
  // Null without an exception only means that the module is not in sys.modules yet; null with one
  // is a real failure and is passed on.
  if (!owner.o) {
    if (PyErr_Occurred()) return nullptr;
    // For a dotted name this returns the submodule itself, not the top package, so the walk below
    // starts in the right place.
    owner.reset(PyImport_Import(module));
    if (!owner.o) return nullptr;
  }
  Ref dot(PyUnicode_FromString("."));
  if (!dot.o) return nullptr;
  // Splitting an empty name still gives one empty part, so the loop runs at least once and the
  // module itself is never returned.
  Ref parts(PyUnicode_Split(qualname, dot.o, -1));
  if (!parts.o) return nullptr;
  const Py_ssize_t n = PyList_GET_SIZE(parts.o);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* part = PyList_GET_ITEM(parts.o, i);
    Ref next;
    if (i == n - 1 && PyType_Check(owner.o)) {
      // The class's own entry: a static or class method stands there wrapped.
      Ref ns(PyObject_GetAttrString(owner.o, "__dict__"));
      if (!ns.o) return nullptr;
      // A class's __dict__ is a read-only mapping proxy, not a dict, so the dict-only C functions
      // do not apply to it.
      next.reset(PyObject_GetItem(ns.o, part));
      if (!next.o) {
        // KeyError means the class itself does not define the name; it may be inherited, so the
        // error is cleared and the ordinary lookup below decides. Other errors go to the caller.
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) return nullptr;
        PyErr_Clear();
      } else if (PyObject_TypeCheck(next.o, &PyStaticMethod_Type) ||
                 PyObject_TypeCheck(next.o, &PyClassMethod_Type)) {
        next.reset(PyObject_GetAttrString(next.o, "__func__"));
        if (!next.o) return nullptr;
      }
    }
    if (!next.o) {
      next.reset(PyObject_GetAttr(owner.o, part));
      if (!next.o) return nullptr;
    }
    // `owner` takes over the found object's reference, and `next` is left empty so that its
    // destructor does not drop it.
    owner.reset(next.release());
  }
  return owner.release();
}

}  // namespace vmr::support_module

extern "C" PYBIND11_EXPORT PyObject* PyInit__vmrsupport() {
  // Static because Python keeps a pointer to the definition for as long as the module lives.
  static PyModuleDef def = {PyModuleDef_HEAD_INIT,
                            "_vmrsupport",
                            "Run-time support shared by the package's extension modules: the one function type.",
                            -1,
                            vmr::support_module::module_methods,
                            nullptr,
                            nullptr,
                            nullptr,
                            nullptr};
  // Comes before the type and the API are set up, so a refused interpreter leaves neither behind.
  if (vmr::refuse_other_interpreter("velmoracore._vmrsupport")) return nullptr;
  // body() asks for the type again and gets the one made ready here.
  if (!vmr::support_module::ready_function_type()) return nullptr;
  // This module cannot import its own capsule while it loads: it hands its API over directly.
  vmr::function_api::install(&vmr::support_module::api());
  return vmr::init_module(&def, &vmr::support_module::body);
}
