// The organisation configuration: the configuration text, the offline cache and its reader and
// writer, the download from S3 and the manager that decides when to refresh.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "velmoracore/support/interop/classes.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/py.hpp"

namespace teamsetup {

// ---- plain file work (files.cpp); every call runs the file system part without the lock -------

// Largest configuration text read from the cache or from S3: these texts are a few kilobytes, and
// one oversized object must not exhaust memory.
inline constexpr long long kMaxTextBytes = 16LL * 1024 * 1024;

bool path_exists(py::handle path);  // os.path.exists: anything stands there
// The whole file as text: UTF-8, CR LF and lone CR read as LF. OSError of the file system;
// UnicodeDecodeError for bytes that are not UTF-8; OSError (EFBIG) above kMaxTextBytes.
py::str read_text(py::handle path);
// Writes the text as UTF-8 into a new file beside `path`, then moves it over `path`: a failure
// leaves the former file whole and no half-written one.
void write_text(py::handle path, py::handle text);
void remove_file(py::handle path);
void remove_empty_folder(py::handle path);
void make_folders(py::handle path);  // the folder and every missing parent
py::list folder_entries(py::handle path);  // the entry names, in listing order

// ---- shared helpers -----------------------------------------------------------------------------

py::object teamsetup_logger();               // logging.getLogger("Teamsetup")
py::object module_attr(const char* name);    // an attribute of this module, looked up at the call
py::object conf_type(const char* member);    // a ConfType member
py::str join_path(py::handle a, py::handle b);

// ---- registration -------------------------------------------------------------------------------

void add_text(vmr::ModuleContext& ctx);     // Teamsetup
void add_cache(vmr::ModuleContext& ctx);    // TeamsetupReaderWriter, TeamsetupWriter, TeamsetupReader
void add_cloud(vmr::ModuleContext& ctx);    // OrgConfigDownloadError, TeamsetupCloudManager
void add_manager(vmr::ModuleContext& ctx);  // TeamsetupManager

}  // namespace teamsetup
