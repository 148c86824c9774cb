// LogManager: configures logging once per process from the logging sections of core.conf and
// hands out logger adapters that carry the record extras.
#include "basecfg.hpp"
#include "velmoracore/support/interop/logging.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/output.hpp"
#include "velmoracore/support/interop/typed.hpp"

namespace basecfg {

namespace {

const char* const kExtras[] = {"user_name", "node_instance_id", "node_region", "node_instance_type", "node_address",
                               "client_ip"};

// Hiding is cosmetic: a tool that hangs is stopped rather than waited for.
constexpr int kHideFolderTimeoutSecs = 30;

void hide_new_folder(py::handle path) {
  vmr::guard_exception(
      [&] {
        if (truthy(module_name("OSHelper").attr("is_windows")()))
          subprocess_run.get()(py::make_tuple(py::str("attrib"), py::str("+h"), path),
                               py::arg("timeout") = kHideFolderTimeoutSecs);
      },
      [&](py::error_already_set& e) {
        py::object stderr_ = py::module_::import("sys").attr("stderr");
        stderr_.attr("write")(join_text({py::str("Could not hide folder "), path, py::str("\n"), py::str(e.value()),
                                         py::str("\n")}));
      });
}

// Whether the console shows `record`: a failure its caller's result or error tells already
// (marked so) would only be said twice there; the log file keeps every record.
bool shown_on_console(py::handle record) {
  py::object told = py::getattr(record, vmr::kToldMark, py::none());
  return !truthy(told);
}

void apply_logging(py::handle path) {
  logging_config_file.get()(path, py::arg("disable_existing_loggers") = false);
  // The settings name their console handler; any logger of ours may hold it.
  py::object shows = module_name("LogManager").attr("shown_on_console");
  for (const char* name : {"velmora", "velmoraAudit", ""}) {
    py::object logger = name[0] ? logging_mod.get().attr("getLogger")(name) : logging_mod.get().attr("getLogger")();
    for (py::handle handler : vmr::snapshot(logger.attr("handlers")))
      if (vmr::equal(py::getattr(handler, "name", py::none()), py::str("consoleHandler"))) handler.attr("addFilter")(shows);
  }
}

void init(py::handle self) {
  py::object bedrock = module_name("Bedrock");
  py::str config_dir = path_join({home_dir(), bedrock.attr("CONFIG_DIR")});
  if (!path_exists(config_dir)) {
    make_private_dirs(config_dir);
    hide_new_folder(config_dir);
  }
  py::str logs = path_join({config_dir, py::str("logs")});
  if (!path_exists(logs)) make_private_dirs(logs);
  // The log file is created owner-only before the handler opens it for appending.
  py::str log_file = path_join({logs, py::str("velmora.log")});
  if (!path_exists(log_file)) write_private_file(utf8(log_file), std::string());
  py::object file_name = module_name("BASECFG");
  py::str user_copy = path_join({config_dir, file_name});
  py::str default_copy = path_join({module_folder(), file_name});
  if (!path_exists(user_copy)) {
    apply_logging(default_copy);
  } else {
    // A damaged user copy must not stop the package from loading: the default copy's logging
    // stands in, and the problem is reported once logging works.
    py::object problem = vmr::guard_exception(
        [&]() -> py::object {
          // Not opened by the logging set-up unless it is a settings file (a FIFO would block).
          if (const char* why = read_settings_file(utf8(user_copy)).problem) return py::str(why);
          apply_logging(user_copy);
          return py::none();
        },
        [&](py::error_already_set& e) -> py::object { return describe_failure(e.value()); });
    if (!problem.is_none()) {
      apply_logging(default_copy);
      py::dict no_extras;
      for (const char* key : kExtras) no_extras[key] = py::none();
      py::object logger = logging_mod.get().attr("LoggerAdapter")(logging_mod.get().attr("getLogger")("velmora"), no_extras);
      logger.attr("warning")(
          join_text({py::str("The logging settings of "), user_copy, py::str(" could not be applied ("), problem,
                     py::str("); the default logging settings are used")}));
    }
  }
  py::dict extras;
  for (const char* key : kExtras) extras[key] = py::none();
  self.attr("extras") = extras;
  self.attr("logger") = py::none();
}

py::object get_logger(py::handle self, std::optional<py::str> log_name) {
  py::object logger = logging_mod.get().attr("getLogger")(log_name ? py::object(*log_name) : py::object(py::none()));
  py::object adapter = logging_mod.get().attr("LoggerAdapter")(logger, self.attr("extras"));
  self.attr("logger") = adapter;
  return adapter;
}

py::object get_audit_logger(py::handle self) { return get_logger(self, py::str("velmoraAudit")); }

}  // namespace

void build_log_manager(vmr::ModuleContext& ctx) {
  using vmr::typed;
  vmr::ClassBuilder(ctx, "LogManager")
      .attr("__doc__", py::str("Configures logging once per process from core.conf and hands out logger adapters "
                               "that add the record extras (user, node and client fields)."))
      .method({"__init__", {{"self"}}, nullptr, typed<init>(),
               "Makes the configuration and logs folders and applies the logging settings."})
      .method({"get_logger", {{"self"}, {"log_name", "Optional[str]", "'velmora'", vmr::Check::text}}, nullptr,
               typed<get_logger>(), "A new adapter over the named logger with the shared extras."})
      .method({"get_audit_logger", {{"self"}}, nullptr, typed<get_audit_logger>(),
               "A new adapter over the audit logger velmoraAudit with the shared extras."})
      .static_method({"shown_on_console", {{"record"}}, "bool", typed<shown_on_console>(),
                      "Whether the console handler shows a log record: not where it is marked as told (its "
                      "failure is in the result or error its caller gives); the log file keeps every record."})
      .build();
}

}  // namespace basecfg
