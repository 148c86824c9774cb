// The system's loggers come from the process-wide log manager of velmoracore.basecfg, taken by
// name at the moment of each report (basecfg itself loads the modules that report).
#pragma once

#include "velmoracore/support/interop/py.hpp"

namespace vmr {

// The logging adapter of basecfg's log manager for `log_name` (the main logger when nullptr).
// Raises what importing basecfg or asking it raises.
py::object core_logger(const char* log_name = nullptr);

// Logs `msg` at `level` ("error", "warning", "info", "debug") through the core logger, passing
// `exc_info` on unchanged. If that fails with an ordinary exception, writes `msg` and a line
// break to the standard error stream instead. Never raises for an ordinary failure.
void report(const char* level, py::handle msg, py::handle exc_info);

// The record attribute that marks a failure as told: what the caller returns (an OPResult) or
// raises says it already, so the console handler leaves the record out; the log file keeps it.
inline constexpr const char* kToldMark = "reported";

// Logs `msg` at `level` through `logger` (an adapter of the log manager, or a logger) with the
// mark beside the adapter's own extras. Another object is called as it is, unmarked.
void log_told(py::handle logger, const char* level, py::handle msg, bool exc_info);
// The same through the core logger, with report()'s fall-back to the standard error stream.
void report_told(const char* level, py::handle msg, bool exc_info);

}  // namespace vmr
