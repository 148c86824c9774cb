// Userprefs: the per-user settings file of the user's worker nodes, "user_node.conf".
#include "velmoracore/support/interop/classes.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/files.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/module.hpp"
#include "velmoracore/support/interop/state.hpp"
#include "velmoracore/support/interop/typed.hpp"

namespace userprefs {
namespace {

constinit vmr::Import conf_base{"velmoracore.basecfg", "ConfBase"};
constinit vmr::Import path_exists{"os.path", "exists"};
constinit vmr::Import builtin_int{"builtins", "int"};

py::object get_default_config_dir(py::handle) {
  // The folder this module was loaded from; the default copy is installed beside it.
  return vmr::module_folder();
}

py::object get_conf_file_name(py::handle) { return py::str("user_node.conf"); }

py::object get_conf_text(py::handle self) {
  py::object path = self.attr("get_config_file_path")();
  if (!py::bool_(path_exists.get()(path))) return py::none();
  path = self.attr("get_config_file_path")();
  // Read as UTF-8, as it is written, whatever the locale says; only from a regular file, so a
  // FIFO or a device put in its place cannot hold the call.
  return vmr::read_config_text(path, "r", py::str("utf-8"));
}

py::object get_auto_shut_down(py::handle self) {
  return self.attr("_get")("user_settings", "auto_shut_down_minutes", builtin_int.get());
}

void set_auto_shut_down(py::handle self, py::handle value) {
  // An integer only (bool is an integer for the host too); texts of digits are refused.
  vmr::check_assert(PyLong_Check(value.ptr()));
  py::object config = self.attr("config");
  py::object section = config[py::str("user_settings")];
  section[py::str("auto_shut_down_minutes")] = py::str(value);
  self.attr("_save")();
}

}  // namespace
}  // namespace userprefs

VMR_MODULE(userprefs, "The per-user settings file of the user's worker nodes.", ctx) {
  using namespace userprefs;
  py::handle base = conf_base.get();
  py::object metaclass = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(base.ptr())));
  py::object cls =
      vmr::ClassBuilder(ctx, "Userprefs", py::make_tuple(base), metaclass)
          .attr("__doc__", py::str("The user's node settings file \"user_node.conf\" (section user_settings), kept "
                                   "as a default copy beside this module and the user's copy in the configuration "
                                   "directory."))
          .method({"get_default_config_dir", {{"self"}}, "str", vmr::typed<get_default_config_dir>(),
                   "The folder of this module, where the default copy is installed."})
          .method({"get_conf_file_name", {{"self"}}, "str", vmr::typed<get_conf_file_name>(),
                   "The file name, \"user_node.conf\"."})
          .method({"get_conf_text", {{"self"}}, "Optional[str]", vmr::typed<get_conf_text>(),
                   "The whole current text of the user's copy, read anew from disk (None when it is missing)."})
          .property("user_settings__auto_shut_down_minutes",
                    {"user_settings__auto_shut_down_minutes", {{"self"}}, "int", vmr::typed<get_auto_shut_down>(),
                     "Minutes of idleness after which the user's nodes shut down."},
                    {"user_settings__auto_shut_down_minutes", {{"self"}, {"value", "int"}}, nullptr,
                     vmr::typed<set_auto_shut_down>()})
          .build();
  ctx.bind("userprefs_glbl", cls());
}
