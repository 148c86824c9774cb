#include "velmoracore/support/interop/logging.hpp"

#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/output.hpp"

namespace vmr {

py::object core_logger(const char* log_name) {
  py::object manager = py::module_::import("velmoracore.basecfg").attr("log_manager_glbl");
  if (log_name) return manager.attr("get_logger")(log_name);
  return manager.attr("get_logger")();
}

void report(const char* level, py::handle msg, py::handle exc_info) {
  guard_exception(
      [&] {
        py::object logger = core_logger();
        logger.attr(level)(msg, py::arg("exc_info") = exc_info);
      },
      [&](py::error_already_set&) { print(Stream::err, {msg}); });
}

namespace {

// A new dictionary of the items of `mapping` (none for None).
py::dict dict_copy(py::handle mapping) {
  if (mapping.is_none()) return py::dict();
  PyObject* copy = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), mapping.ptr());
  if (!copy) rethrow();
  return py::reinterpret_steal<py::dict>(copy);
}

}  // namespace

void log_told(py::handle logger, const char* level, py::handle msg, bool exc_info) {
  static constinit Import adapter_class{"logging", "LoggerAdapter"};
  static constinit Import logger_class{"logging", "Logger"};
  py::object text = py::reinterpret_borrow<py::object>(msg);
  py::dict kwargs;
  kwargs["exc_info"] = py::bool_(exc_info);
  py::object target = py::reinterpret_borrow<py::object>(logger);
  if (is_instance(logger, adapter_class.get())) {
    // The adapter's own processing puts its extras in; the mark goes beside them in a copy (the
    // log manager's extras are one dictionary every adapter shares).
    py::tuple processed = logger.attr("process")(text, kwargs);
    text = processed[0];
    kwargs = dict_copy(processed[1]);
    target = logger.attr("logger");
  } else if (!is_instance(logger, logger_class.get())) {
    target.attr(level)(text, **kwargs);
    return;
  }
  py::object given = kwargs.contains("extra") ? py::object(kwargs["extra"]) : py::object(py::none());
  py::dict extra = dict_copy(given);
  extra[kToldMark] = py::bool_(true);
  kwargs["extra"] = extra;
  target.attr(level)(text, **kwargs);
}

void report_told(const char* level, py::handle msg, bool exc_info) {
  guard_exception([&] { log_told(core_logger(), level, msg, exc_info); },
                  [&](py::error_already_set&) { print(Stream::err, {msg}); });
}

}  // namespace vmr
