// Module velmoracore.basecfg: the settings file core.conf, typed settings, the credential store
// for secret settings and the logging set-up. Shared declarations of the module's sources.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "velmoracore/support/interop/classes.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"

namespace basecfg {

// Host modules and attributes, through the import cache.
inline constinit vmr::Import os_mod{"os"};
inline constinit vmr::Import os_path{"os.path"};
inline constinit vmr::Import configparser_mod{"configparser"};
inline constinit vmr::Import logging_mod{"logging"};
inline constinit vmr::Import pathlib_path{"pathlib", "Path"};
inline constinit vmr::Import threading_rlock{"threading", "RLock"};
inline constinit vmr::Import dataclasses_mod{"dataclasses"};
inline constinit vmr::Import urllib_quote{"urllib.parse", "quote"};
inline constinit vmr::Import shlex_quote{"shlex", "quote"};
inline constinit vmr::Import json_mod{"json"};
inline constinit vmr::Import getpass_getuser{"getpass", "getuser"};
inline constinit vmr::Import subprocess_run{"subprocess", "run"};
inline constinit vmr::Import logging_config_file{"logging.config", "fileConfig"};

// A name of the module namespace, looked up at the moment of use (tests may rebind it).
py::object module_name(const char* name);
// The folder of the installed module file.
py::str module_folder();

// Small host helpers.
using vmr::equal;
using vmr::truthy;
py::str join_text(std::initializer_list<py::handle> parts);
py::str path_join(std::initializer_list<py::handle> parts);
bool path_exists(py::handle path);
py::str home_dir();
py::object new_parser();
void log(py::handle logger, const char* level, py::handle msg, bool exc_info = false);
// A short description of a failure that never quotes file content (so no secret can leak).
py::str describe_failure(py::handle exc);
// Text that stands for a secret wherever one would be shown.
py::str mask();

// Files: whole-file reads and owner-only writes beside the target, moved over it.
std::string read_bytes(const std::string& path);

// A settings file is read only when it is a regular file of at most this size: anything else
// (a FIFO, a device, a huge file of garbage) would block or take unbounded time to parse.
inline constexpr std::size_t kMaxSettingsBytes = 256 << 10;
struct SettingsText {
  bool opened = false;    // false: nothing there, or no right to open it (read as empty)
  const char* problem = nullptr;  // set: not a settings file; why, for the warning
  std::string data;
};
SettingsText read_settings_file(const std::string& path);
void write_private_file(const std::string& path, const std::string& data);
void make_private_dirs(py::handle path);
std::string utf8(py::handle text);

// The settings-file state shared by every object of one user copy: lock, parser, last
// snapshot written or read, path. One per file for the whole process.
struct FileEntry {
  py::object lock;
  py::object parser;
  py::dict base;  // section -> dict of own keys, as last read from or written to disk
  py::str path;
  int changing = 0;  // depth of the Transactions this entry's lock holder has open
};
FileEntry& entry_of(py::handle self);
FileEntry* entry_for_path(py::handle path);
FileEntry& add_entry(py::handle path, py::object parser);

// Holds the object's file lock (a reentrant host lock) for its scope.
class FileLock {
 public:
  explicit FileLock(py::handle self);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  py::object lock_;
};

// Serialises the read-merge-write of one file with other processes (an advisory lock on a file
// named after it with ".lock"); taken after the FileLock, released on every exit.
class ProcessLock {
 public:
  explicit ProcessLock(py::handle path);
  ~ProcessLock();
  ProcessLock(const ProcessLock&) = delete;
  ProcessLock& operator=(const ProcessLock&) = delete;

 private:
  void close_lock_file();
  int fd_ = -1;
};

// Registers what a forked child does with the lock files open in its parent (once).
void install_fork_handlers();

// One read-modify-write of the user copy: the object's lock, then the lock between processes,
// and the shared settings brought up to date with the file as it is now, before anything is
// changed from them. Nested ones (a setter inside a list rewrite) join the outermost.
class Transaction {
 public:
  explicit Transaction(py::handle self);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

 private:
  FileLock lock_;
  FileEntry* entry_;
  std::optional<ProcessLock> others_;
};

// ConfBase operations that other sources call directly.
py::object typed_get(py::handle self, py::str section, py::str key, py::handle key_type, py::tuple validations);
void save(py::handle self);
// Adds the section when missing, stores the value under the key (the parser refuses a value that
// is not text) and saves.
void save_value(py::handle self, py::handle section, py::handle key, py::handle value);
py::dict snapshot(py::handle parser);
// Brings the shared settings of `entry` up to date with what others wrote to `path` since it was
// last read or written (our own unsaved changes stay).
void refresh(FileEntry& entry, py::handle path);
py::list section_names(py::handle self, py::handle prefix);
void replace_sections(py::handle self, py::handle prefix, py::handle records);

// Secret settings: the credential store, or an owner-only file beside the settings file.
bool is_secret_key(py::handle section, py::handle key);
// A connection text whose password part is secret (the rest is kept in core.conf).
bool is_conn_text_key(py::handle section, py::handle key);
// Whether a value of this key holds a secret, whole or in part: never shown or quoted.
bool holds_secret(py::handle section, py::handle key);
// A connection text split at its password ("scheme://user:PASSWORD@host/..."): the text without
// it (the colon kept) and the password; nothing when it has no non-empty password.
std::optional<std::pair<py::str, py::str>> split_conn_password(py::handle text);
// The text read back: the password from the store put into the empty slot the file keeps.
py::object join_conn_password(py::handle self, py::handle section, py::handle key, py::handle text);
py::object secret_get(py::handle self, py::handle name);   // None when absent
void secret_put(py::handle self, py::handle name, py::handle value);  // raises when refused
bool secret_try_put(py::handle self, py::handle name, py::handle value);
void secret_remove(py::handle self, py::handle name);
py::str secret_name(py::handle section, py::handle key);

void build_records(vmr::ModuleContext& ctx);       // data-class helpers, K8sConfig
void build_log_manager(vmr::ModuleContext& ctx);   // LogManager
void build_instance_settings(vmr::ModuleContext& ctx);  // CloudInstanceSettings
void build_conf_base(vmr::ModuleContext& ctx);     // ConfBase
void build_basecfg(vmr::ModuleContext& ctx);       // Basecfg

// A property of the class from its getter (and setter), each made with its own data.
void add_property(vmr::ClassBuilder& cls, const char* name, const vmr::FunctionSpec& getter,
                  py::handle get_data = py::none(), const vmr::FunctionSpec* setter = nullptr,
                  py::handle set_data = py::none());

// Members of Basecfg built in their own sources, added to its class namespace in member order.
void add_account_members(vmr::ClassBuilder& cls);
void add_setting_members(vmr::ClassBuilder& cls, int group);

}  // namespace basecfg
