// The package's function type: one static type for every extension module, made ready once
// when velmoracore._vmrsupport loads. Its objects are called through vectorcall, bind like the
// host's functions, read their signature from the declaration table and pickle by qualified name.
#include "function_type.hpp"

#include <cmath>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <structmember.h>

#include "exit_work.hpp"

namespace vmr::support_module {
namespace {

using function_api::Runner;

// What a function object needs to bind and run a call; make fills it and nothing here changes it
// afterwards. params, names and defaults run in parallel, one entry per declared parameter. Normal
// parameters come first, since make refuses one after a variadic, so an index below normal serves
// all three vectors and the value arrays of call_bound. For (a, b=1, *c): normal is 2, required is
// 1, var_positional is 2 and var_keyword is -1.
struct Impl {
  std::vector<Param> params;
  std::vector<PyObject*> names;     // interned parameter names (strong references)
  std::vector<PyObject*> defaults;  // per parameter; nullptr when required (strong references)
  Py_ssize_t normal = 0;            // parameters bound by position or keyword
  Py_ssize_t required = 0;          // leading normal parameters without a default
  // self or cls is itself one of the normal parameters; this count is taken off where only the
  // caller's own arguments matter.
  Py_ssize_t bound = 0;             // 1 when the first parameter is self or cls
  int var_positional = -1;
  int var_keyword = -1;
  // has_real and has_text let call_bound skip its checking loop when no normal parameter asks for
  // a check.
  bool has_real = false;
  bool has_text = false;
  Body body = nullptr;
  Runner runner = nullptr;
  CallStyle style = CallStyle::general;
  Binding binding = Binding::function;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // Dropping references needs the interpreter lock. This also runs when make gives up halfway, so
  // it has to cope with partly filled vectors.
  ~Impl() {
    for (PyObject* o : names) Py_XDECREF(o);
    for (PyObject* o : defaults) Py_XDECREF(o);
  }
};

// Each object pointer here is a strong reference. The interpreter finds the vectorcall and dict
// fields through the offsets given in the type object, so they must stay plain members of this
// struct.
struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  // Owned by this object alone and deleted in dealloc.
  Impl* impl;
  PyObject* name;         // always a text (the setter refuses anything else)
  PyObject* qualname;     // always a text
  PyObject* module;       // anything, or nullptr once deleted
  PyObject* doc;          // anything, or nullptr once deleted
  PyObject* annotations;  // a dict, or nullptr once deleted (the next read makes a fresh one)
  PyObject* defaults;     // None or a tuple; read-only
  PyObject* dict;
  // Handed to the runner with each call; None when make was given no data.
  PyObject* data;
  PyObject* abstract;
};

// The type object, defined once its slot functions are (at the end of this file).
PyTypeObject& function_type_object();

// Sets the TypeError and returns nullptr, so a caller can return the result directly. The counts
// include self or cls for a bound function, because they are taken from the normal parameters.
PyObject* wrong_count(FunctionObject* f, const char* more_or_less, Py_ssize_t expected, Py_ssize_t given) {
  return PyErr_Format(PyExc_TypeError, "%U() takes %s %zd positional argument%s (%zd given)", f->name, more_or_less,
                      expected, expected == 1 ? "" : "s", given);
}

// Finds a keyword among the normal parameters, or returns -1. The first pass compares pointers,
// which is enough for the usual interned keyword; the second compares text, for names built at run
// time. The names of the variadic parameters are not searched, so a keyword spelled like one of
// them counts as unknown.
Py_ssize_t param_index(const Impl& im, PyObject* key) {
  for (Py_ssize_t i = 0; i < im.normal; ++i)
    if (im.names[i] == key) return i;
  // PyUnicode_Compare accepts only texts, so any other key has to leave here.
  if (!PyUnicode_Check(key)) return -1;
  for (Py_ssize_t i = 0; i < im.normal; ++i)
    if (PyUnicode_Compare(im.names[i], key) == 0) return i;
  return -1;
}

// How a missing cell reaches a row-by-row call: a float NaN (object columns) or pandas' NA
// ("string" columns).
bool is_missing_cell(PyObject* v) {
  // The check admits subclasses of float, so numpy's float64 NaN counts as missing too.
  if (PyFloat_Check(v)) return std::isnan(PyFloat_AS_DOUBLE(v));
  // Going by the type's name avoids importing pandas. Both spellings are compared because tp_name
  // may hold the dotted or the bare name, depending on how the type was created.
  std::string_view name = Py_TYPE(v)->tp_name;
  return name == "pandas._libs.missing.NAType" || name == "NAType";
}

PyObject* call_bound(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames);

// The entry point that make stores in each function object. The guard spans binding, checking and
// the body, so Python code run by an argument's float conversion also falls inside the call. It is
// destroyed only after call_bound has released its own temporaries.
PyObject* call(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  CallUnderWay under_way;
  return call_bound(callable, args, nargsf, kwnames);
}

// Binds in a fixed order: positionals, surplus positionals, keywords, defaults, then checks, then
// the runner. The entries of values are borrowed, from the caller's args or from the defaults in
// Impl; only varargs and varkw are owned here. Each failure returns nullptr with a Python error
// set.
PyObject* call_bound(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* f = reinterpret_cast<FunctionObject*>(callable);
  const Impl& im = *f->impl;
  // nargsf may carry the vectorcall offset flag in its top bit; the macro masks it off.
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  // kwnames holds just the names; their values follow the positionals, the k-th at args[nargs +
  // k].
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;

  // These two styles refuse keywords and demand an exact count, then go on through the common
  // binding below. The messages leave out self: a no_args method has bound 1 and want 1, so three
  // arguments, self included, are reported as 2 given.
  if (im.style == CallStyle::no_args || im.style == CallStyle::one_arg) {
    const Py_ssize_t want = im.bound + (im.style == CallStyle::one_arg ? 1 : 0);
    if (nkw) return PyErr_Format(PyExc_TypeError, "%U() takes no keyword arguments", f->name);
    if (nargs != want) {
      if (im.style == CallStyle::no_args)
        return PyErr_Format(PyExc_TypeError, "%U() takes no arguments (%zd given)", f->name, nargs - im.bound);
      return PyErr_Format(PyExc_TypeError, "%U() takes exactly one argument (%zd given)", f->name,
                          nargs - im.bound);
    }
  }

  // Up to 16 normal parameters are bound without touching the heap. Beyond that both arrays are
  // allocated, and the unique_ptrs free them on whichever return is taken. The nothrow form lets a
  // failure become a MemoryError instead of a C++ exception.
  constexpr Py_ssize_t kInline = 16;
  PyObject* inline_values[kInline];
  double inline_reals[kInline];
  std::unique_ptr<PyObject*[]> heap_values;
  std::unique_ptr<double[]> heap_reals;
  PyObject** values = inline_values;
  double* reals = inline_reals;
  if (im.normal > kInline) {
    heap_values.reset(new (std::nothrow) PyObject*[im.normal]);
    heap_reals.reset(new (std::nothrow) double[im.normal]);
    if (!heap_values || !heap_reals) return PyErr_NoMemory();
    values = heap_values.get();
    reals = heap_reals.get();
  }
  // nullptr means not bound yet: the keyword loop uses it to spot duplicates and the default loop
  // to find gaps. reals is left unset, as only entries with a real check are written.
  for (Py_ssize_t i = 0; i < im.normal; ++i) values[i] = nullptr;

  const bool has_var = im.var_positional >= 0;
  if (nargs > im.normal && !has_var)
    return wrong_count(f, im.required == im.normal ? "exactly" : "at most", im.normal, nargs);
  // With 2 normal parameters, a variadic and 5 positionals, npos is 2: two go into values and the
  // other three into the varargs tuple.
  const Py_ssize_t npos = nargs < im.normal ? nargs : im.normal;
  for (Py_ssize_t i = 0; i < npos; ++i) values[i] = args[i];

  PyObject* varargs = nullptr;
  PyObject* varkw = nullptr;
  // Holds references to the two pointers, not copies, so it releases whatever they point to at the
  // time of return, including objects made after this line. Both must therefore start as nullptr.
  struct Release {
    PyObject*& a;
    PyObject*& b;
    ~Release() {
      Py_XDECREF(a);
      Py_XDECREF(b);
    }
  } release{varargs, varkw};
  if (has_var) {
    // The tuple exists whenever the parameter is declared, empty when nothing is left over.
    varargs = PyTuple_New(nargs > npos ? nargs - npos : 0);
    if (!varargs) return nullptr;
    // PyTuple_SET_ITEM steals a reference while args only lends one, hence the new reference.
    for (Py_ssize_t i = npos; i < nargs; ++i) PyTuple_SET_ITEM(varargs, i - npos, Py_NewRef(args[i]));
  }
  if (im.var_keyword >= 0) {
    varkw = PyDict_New();
    if (!varkw) return nullptr;
  }
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    PyObject* value = args[nargs + k];
    Py_ssize_t i = param_index(im, key);
    if (i >= 0) {
      // Filled already means the parameter also came by position, as in f(1, a=2) where a is the
      // first parameter.
      if (values[i])
        return PyErr_Format(PyExc_TypeError, "%U() got multiple values for keyword argument '%U'", f->name, key);
      values[i] = value;
    } else if (varkw) {
      if (PyDict_SetItem(varkw, key, value) < 0) return nullptr;
    } else {
      return PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'", f->name, key);
    }
  }
  for (Py_ssize_t i = 0; i < im.normal; ++i) {
    if (values[i]) continue;
    if (im.defaults[i]) {
      // Borrowed from Impl, so the same default object serves each call, as with Python functions;
      // a body that changes it changes it for later calls.
      values[i] = im.defaults[i];
      continue;
    }
    // i is the first gap, and it is what the message reports as given: for two required
    // parameters, f(1) stops at i = 1 and says that exactly 2 are taken and 1 given.
    return wrong_count(f, (im.required == im.normal && !has_var) ? "exactly" : "at least", im.required, i);
  }
  if (im.has_text || im.has_real) {
    for (Py_ssize_t i = 0; i < im.normal; ++i) {
      const Check check = im.params[i].check;
      if (check == Check::text || check == Check::text_or_missing) {
        PyObject* v = values[i];
        // None passes both text checks. The exact check turns away subclasses of str.
        if (v != Py_None && !PyUnicode_CheckExact(v) && !(check == Check::text_or_missing && is_missing_cell(v)))
          return PyErr_Format(PyExc_TypeError, "Argument '%U' has incorrect type (expected %s, got %.200s)",
                              im.names[i], "str", Py_TYPE(v)->tp_name);
      } else if (check == Check::real) {
        PyObject* v = values[i];
        // An exact float is read directly; anything else goes through PyFloat_AsDouble, which may
        // run the object's __float__. The original object stays in values.
        double d = PyFloat_CheckExact(v) ? PyFloat_AS_DOUBLE(v) : PyFloat_AsDouble(v);
        // -1.0 is both a valid number and the error mark, so only a pending error tells them
        // apart.
        if (d == -1.0 && PyErr_Occurred()) return nullptr;
        reals[i] = d;
      }
    }
  }
  // The caller's reference keeps the function object (its declarations and defaults) alive for
  // the call.
  Args bound{values, varargs, varkw, reals, f->data, im.normal, im.params.data()};
  // Args only points into this frame's arrays, tuple and dict, which go away on return, so nothing
  // may hold on to it beyond the runner.
  return im.runner(im.body, bound);
}

// For a method binding, the result is a method object that puts obj in front of the arguments;
// this is the extra argument that bound counts. Reading through the class passes obj as nullptr
// and gives the function itself.
PyObject* descr_get(PyObject* self, PyObject* obj, PyObject*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  if (f->impl->binding == Binding::function || obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

int traverse(PyObject* self, visitproc visit, void* arg) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_VISIT(f->module);
  Py_VISIT(f->doc);
  Py_VISIT(f->annotations);
  Py_VISIT(f->defaults);
  Py_VISIT(f->dict);
  Py_VISIT(f->data);
  return 0;
}

// Drops the fields that traverse visits. name and qualname stay until dealloc, because the error
// messages and repr format them without a null check. Py_CLEAR empties a field before releasing
// its object, so code run by the release never sees a dangling pointer.
int clear(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->annotations);
  Py_CLEAR(f->defaults);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->data);
  return 0;
}

void dealloc(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  // Untracking comes first, so that a collection triggered by the releases below can't visit a
  // half-dismantled object.
  PyObject_GC_UnTrack(self);
  clear(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->abstract);
  // Takes the parameter names and the defaults with it; it must come before tp_free, which gives
  // back the memory holding the pointer.
  delete f->impl;
  f->impl = nullptr;
  Py_TYPE(self)->tp_free(self);
}

PyObject* repr(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

// The annotations dictionary, made afresh (empty) after a deletion, as the host's functions do.
PyObject* annotations_of(FunctionObject* f) {
  // The result is borrowed from f, so a caller that hands it out or runs other code has to take a
  // reference of its own.
  if (!f->annotations) {
    f->annotations = PyDict_New();
    if (!f->annotations) return nullptr;
  }
  return f->annotations;
}

PyObject* get_annotations(PyObject* self, void*) {
  PyObject* d = annotations_of(reinterpret_cast<FunctionObject*>(self));
  return d ? Py_NewRef(d) : nullptr;
}

// Deleting the attribute arrives as a null value; it and None both store nullptr, which
// annotations_of later replaces with an empty dict.
int set_annotations(PyObject* self, PyObject* value, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  if (value == Py_None) value = nullptr;  // the host's functions take None as deletion too
  if (value && !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  // The new value is in place before the old one is released, since that release may run code that
  // reads the attribute.
  Py_XSETREF(f->annotations, Py_XNewRef(value));
  return 0;
}

// Built at each read from the declarations and the annotations as they are now, so a changed or
// replaced __annotations__ shows.
PyObject* get_signature(PyObject* self, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  // The import and the calls into inspect run Python code that could drop the last other reference
  // to this function, while im and its names are still in use.
  Py_INCREF(self);
  struct Hold {
    PyObject* o;
    ~Hold() { Py_DECREF(o); }
  } hold{self};
  // The interpreter calls this getter as C, so a C++ exception must not leave it; a Python error
  // is put back and reported by the nullptr at the end.
  try {
    const Impl& im = *f->impl;
    PyObject* ann = annotations_of(f);
    if (!ann) throw py::error_already_set();
    // A copy: reading annotation values may run code that replaces the dictionary.
    py::dict annotations = py::reinterpret_steal<py::dict>(PyDict_Copy(ann));
    if (!annotations) throw py::error_already_set();
    py::module_ inspect = py::module_::import("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::object empty = parameter.attr("empty");
    // Functions of the no_args and one_arg styles refuse keywords in call_bound, so their
    // parameters, self included, are shown as positional only.
    py::object positional = im.style == CallStyle::general ? parameter.attr("POSITIONAL_OR_KEYWORD")
                                                           : parameter.attr("POSITIONAL_ONLY");
    py::list params;
    for (size_t i = 0; i < im.params.size(); ++i) {
      const Param& p = im.params[i];
      py::object kind = p.kind == ParamKind::normal           ? positional
                        : p.kind == ParamKind::var_positional ? parameter.attr("VAR_POSITIONAL")
                                                              : parameter.attr("VAR_KEYWORD");
      py::handle name = im.names[i];
      py::object annotation = empty;
      if (PyObject* a = PyDict_GetItemWithError(annotations.ptr(), name.ptr())) {
        annotation = py::reinterpret_borrow<py::object>(a);
      } else if (PyErr_Occurred()) {
        // A null result alone only means that the parameter has no annotation; the lookup failed
        // only if an error is set as well.
        throw py::error_already_set();
      }
      // A nullptr in defaults marks a required parameter, shown with inspect's own empty marker. A
      // default of None is a real object and shows as None.
      py::object dflt = (p.kind == ParamKind::normal && im.defaults[i])
                            ? py::reinterpret_borrow<py::object>(im.defaults[i])
                            : empty;
      params.append(parameter(name, kind, py::arg("default") = dflt, py::arg("annotation") = annotation));
    }
    py::object ret = inspect.attr("Signature").attr("empty");
    if (PyObject* r = PyDict_GetItemString(annotations.ptr(), "return")) ret = py::reinterpret_borrow<py::object>(r);
    // release gives the new reference to the caller instead of dropping it with the py::object.
    return inspect.attr("Signature")(params, py::arg("return_annotation") = ret).release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } VMR_PASS_FORCED_UNWIND catch (...) {
    PyErr_SetString(PyExc_SystemError, "could not build the signature");
  }
  return nullptr;
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->name); }
PyObject* get_qualname(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname);
}

// Refusing deletion (a null value) and anything but a text keeps name and qualname fit for the %U
// formats, which need a non-null text.
int set_text(PyObject** slot, PyObject* value, const char* what) {
  if (!value || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  Py_SETREF(*slot, Py_NewRef(value));
  return 0;
}

int set_name(PyObject* self, PyObject* value, void*) {
  return set_text(&reinterpret_cast<FunctionObject*>(self)->name, value, "__name__");
}
int set_qualname(PyObject* self, PyObject* value, void*) {
  return set_text(&reinterpret_cast<FunctionObject*>(self)->qualname, value, "__qualname__");
}

// Serves __kwdefaults__, which has nothing to list because make refuses keyword-only parameters.
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

// Pickled as a reference: the module and qualified name lead back to this very object, so
// worker processes (Dask, Spark) receive the function as their own import defines it.
PyObject* reduce(PyObject* self, PyObject*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  PyObject* module = f->module;
  // __module__ can be set to anything or deleted, so it is checked before it is used as a name.
  if (!module || !PyUnicode_Check(module)) {
    PyObject* pickle = PyImport_ImportModule("pickle");
    if (!pickle) return nullptr;
    PyObject* error = PyObject_GetAttrString(pickle, "PicklingError");
    Py_DECREF(pickle);
    if (!error) return nullptr;
    PyErr_Format(error, "Can't pickle %R: its __module__ is no module name", self);
    Py_DECREF(error);
    return nullptr;
  }
  // module was only borrowed from f. The lookup may run code that replaces __module__, so both
  // names are held until the end.
  Py_INCREF(module);
  PyObject* qualname = Py_NewRef(f->qualname);
  PyObject* found = function_by_name(module, qualname);
  // Another object under that name, say after the attribute was replaced, would make unpickling
  // yield a different function. Clearing found also keeps result at nullptr below.
  if (found && found != self) {
    Py_CLEAR(found);
    PyObject* pickle = PyImport_ImportModule("pickle");
    if (pickle) {
      PyObject* error = PyObject_GetAttrString(pickle, "PicklingError");
      Py_DECREF(pickle);
      if (error) {
        PyErr_Format(error, "Can't pickle %R: it's not the same object as %U.%U", self, module, qualname);
        Py_DECREF(error);
      }
    }
  }
  PyObject* result = nullptr;
  if (found) {
    Py_DECREF(found);
    PyObject* lookup = lookup_function();
    // The pair tells pickle to call lookup(module, qualname) when loading. The O format takes its
    // own references, so module and qualname can be released afterwards.
    if (lookup) result = Py_BuildValue("O(OO)", lookup, module, qualname);
  }
  Py_DECREF(module);
  Py_DECREF(qualname);
  return result;
}

// An entry without a setter is read-only. __signature__ is computed on each read, so it needs no
// field in the object.
PyGetSetDef getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// T_OBJECT reads a null field as None, so __module__ and __doc__ give None once deleted. Writes to
// them are not checked for type.
PyMemberDef members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {"__defaults__", T_OBJECT, offsetof(FunctionObject, defaults), READONLY, nullptr},
    {"__isabstractmethod__", T_OBJECT, offsetof(FunctionObject, abstract), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// object.__reduce_ex__ defers to an overridden __reduce__, so the copy module and the various
// pickle protocols arrive here too.
PyMethodDef methods[] = {
    {"__reduce__", reduce, METH_NOARGS, "Pickles the function as a reference by module and qualified name."},
    {nullptr, nullptr, 0, nullptr},
};

// scope serves as both globals and locals, so it must be a dict. Returns a new reference, or
// nullptr with the expression's error set.
PyObject* eval(const char* expression, PyObject* scope) {
  return PyRun_String(expression, Py_eval_input, scope, scope);
}

// Builds a function object from its declaration. Annotations and defaults are evaluated here,
// once, as a def statement does, so names they use must already be in scope. Until the object
// exists, im and the Own holders keep what has been made, and any early return releases it.
PyObject* make(const FunctionSpec* spec_ptr, Binding binding, const char* module_name, const char* qualname_prefix,
               PyObject* scope, PyObject* data, Runner runner) {
  const FunctionSpec& spec = *spec_ptr;
  std::unique_ptr<Impl> im;
  try {
    im = std::make_unique<Impl>();
    im->params = spec.params;
    // Reserving here keeps the push_backs in the loop below from allocating, and so from throwing
    // outside this try block.
    im->names.reserve(spec.params.size());
    im->defaults.reserve(spec.params.size());
  } catch (std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  im->body = spec.body;
  im->runner = runner;
  im->binding = binding;
  im->bound = binding == Binding::function ? 0 : 1;
  PyObject* annotations = PyDict_New();
  if (!annotations) return nullptr;
  struct Own {
    PyObject* o;
    ~Own() { Py_XDECREF(o); }
  } own_annotations{annotations}, own_defaults{PyList_New(0)};
  PyObject* defaults = own_defaults.o;
  if (!defaults) return nullptr;
  bool seen_var = false;
  for (size_t i = 0; i < spec.params.size(); ++i) {
    const Param& p = spec.params[i];
    PyObject* interned = PyUnicode_InternFromString(p.name);
    if (!interned) return nullptr;
    // Stored at once, so that im releases the name if a later step fails. The nullptr pushed next
    // keeps defaults in step with names, also for variadic parameters.
    im->names.push_back(interned);
    im->defaults.push_back(nullptr);
    if (p.annotation) {
      PyObject* value = eval(p.annotation, scope);
      if (!value) return nullptr;
      int rc = PyDict_SetItem(annotations, interned, value);
      Py_DECREF(value);
      if (rc < 0) return nullptr;
    }
    if (p.kind == ParamKind::normal) {
      // Refusing this keeps the normal parameters at the front, as call_bound indexes params,
      // names and defaults with the same i.
      if (seen_var)
        return PyErr_Format(PyExc_SystemError, "%s: keyword-only parameters are not supported", spec.name);
      if (p.default_value) {
        PyObject* dflt = eval(p.default_value, scope);
        if (!dflt) return nullptr;
        // im takes over the reference from eval; the list adds its own and later becomes the
        // __defaults__ tuple.
        im->defaults.back() = dflt;
        if (PyList_Append(defaults, dflt) < 0) return nullptr;
      } else if (PyList_GET_SIZE(defaults) > 0) {
        // Required parameters must form a prefix, or the counts in the error messages and in
        // __defaults__ would not match the positions.
        return PyErr_Format(PyExc_SystemError, "%s: a required parameter follows a default", spec.name);
      } else {
        ++im->required;
      }
      ++im->normal;
      im->has_real |= p.check == Check::real;
      im->has_text |= p.check == Check::text || p.check == Check::text_or_missing;
    } else {
      seen_var = true;
      if (p.kind == ParamKind::var_positional) im->var_positional = static_cast<int>(i);
      else im->var_keyword = static_cast<int>(i);
    }
  }
  if (spec.returns) {
    PyObject* value = eval(spec.returns, scope);
    if (!value) return nullptr;
    int rc = PyDict_SetItemString(annotations, "return", value);
    Py_DECREF(value);
    if (rc < 0) return nullptr;
  }

  CallStyle style = spec.style;
  // Only automatic is resolved; a style named in the declaration is kept. For a method, (self)
  // gives own 0 and no_args, (self, x) gives own 1 and one_arg, and (self, x=1) stays general,
  // since one_arg would insist on the argument.
  if (style == CallStyle::automatic) {
    const Py_ssize_t own = im->normal - im->bound;
    const bool var = im->var_positional >= 0 || im->var_keyword >= 0;
    if (!var && own == 0) style = CallStyle::no_args;
    else if (!var && own == 1 && im->required == im->normal) style = CallStyle::one_arg;
    else style = CallStyle::general;
  }
  im->style = style;

  std::string qualname;
  try {
    // Prefix A and name f give A.f; an empty prefix gives just f.
    qualname = *qualname_prefix ? std::string(qualname_prefix) + "." + spec.name : std::string(spec.name);
  } catch (std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  // Each object is made only if the one before succeeded. After a failure the rest stay nullptr,
  // no further call runs with an error pending, and one block can release them all.
  PyObject* name_text = PyUnicode_FromString(spec.name);
  PyObject* qualname_text = name_text ? PyUnicode_FromString(qualname.c_str()) : nullptr;
  PyObject* module_text = qualname_text ? PyUnicode_FromString(module_name) : nullptr;
  PyObject* doc_text = module_text ? (spec.doc ? PyUnicode_FromString(spec.doc) : Py_NewRef(Py_None)) : nullptr;
  PyObject* defaults_tuple =
      doc_text ? (PyList_GET_SIZE(defaults) == 0 ? Py_NewRef(Py_None) : PyList_AsTuple(defaults)) : nullptr;
  auto* f = defaults_tuple ? PyObject_GC_New(FunctionObject, &function_type_object()) : nullptr;
  if (!f) {
    Py_XDECREF(name_text);
    Py_XDECREF(qualname_text);
    Py_XDECREF(module_text);
    Py_XDECREF(doc_text);
    Py_XDECREF(defaults_tuple);
    return nullptr;
  }
  // PyObject_GC_New leaves these fields uninitialised, so each one must be set before tracking.
  // The texts and the tuple pass to f without a new reference, while annotations gets one because
  // its holder still releases its own.
  f->vectorcall = call;
  f->impl = im.release();
  f->name = name_text;
  f->qualname = qualname_text;
  f->module = module_text;
  f->doc = doc_text;
  f->annotations = Py_NewRef(annotations);
  f->defaults = defaults_tuple;
  f->dict = nullptr;
  f->data = Py_NewRef(data ? data : Py_None);
  f->abstract = Py_NewRef(spec.abstract ? Py_True : Py_False);
  // Tracking comes last: from here on a collection may call traverse, which reads the fields.
  PyObject_GC_Track(f);
  return reinterpret_cast<PyObject*>(f);
}

// A static type initialised as the host's own static types are: the head by its macro, the slots
// named here, every other slot zero (which g++ would otherwise report slot by slot).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject& function_type_object() {
  // Built on first use. The head's type pointer is null until PyType_Ready fills it in. With
  // instantiation disallowed, Python code can't create an object whose impl was never set.
  // PyVectorcall_Call sends calls through tp_call to the same vectorcall entry.
  static PyTypeObject type = {
      .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
      .tp_name = "velmoracore.function",
      .tp_basicsize = sizeof(FunctionObject),
      .tp_dealloc = dealloc,
      .tp_vectorcall_offset = offsetof(FunctionObject, vectorcall),
      .tp_repr = repr,
      .tp_call = PyVectorcall_Call,
      .tp_getattro = PyObject_GenericGetAttr,
      .tp_setattro = PyObject_GenericSetAttr,
      .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                  Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
      .tp_doc = "A function of the velmoracore package implemented in C++.",
      .tp_traverse = traverse,
      .tp_clear = clear,
      .tp_methods = methods,
      .tp_members = members,
      .tp_getset = getset,
      .tp_descr_get = descr_get,
      .tp_dictoffset = offsetof(FunctionObject, dict),
  };
  return type;
}
#pragma GCC diagnostic pop

}  // namespace

// Must succeed before make creates the first object. The flag makes a repeated call return the
// type at once; on failure the result is nullptr with the error set.
PyTypeObject* ready_function_type() {
  PyTypeObject& t = function_type_object();
  if (!(t.tp_flags & Py_TPFLAGS_READY) && PyType_Ready(&t) < 0) return nullptr;
  return &t;
}

// The table through which other modules reach make and the exit notes. It is filled once, on the
// first call, and the same object is returned from then on. It gives the type's address without
// making the type ready; that is left to ready_function_type.
const function_api::Api& api() {
  static const function_api::Api own = [] {
    function_api::Api a = function_api::expected_layout();
    a.type = &function_type_object();
    a.make = make;
    a.note_temp = note_temp;
    a.note_child = note_child;
    a.note_socket = note_socket;
    a.forget = forget;
    a.open_watch = open_watch;
    return a;
  }();
  return own;
}

}  // namespace vmr::support_module
