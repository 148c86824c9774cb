// ConfBase: where a settings file lives, its two copies, typed reads with repair, saving and the
// numbered section lists. Every object of one user copy shares one parser and one lock, and a
// save merges what other processes wrote since, so no object loses another's changes.
#include <cerrno>
#include <cstring>
#include <string>

#include "basecfg.hpp"
#include "velmoracore/support/files/local_files.hpp"
#include "velmoracore/support/interop/gil.hpp"
#include "velmoracore/support/interop/typed.hpp"

namespace basecfg {

namespace {

using vmr::Check;

py::object text_result(py::object value, const char* what) {
  if (!value.is_none() && !PyUnicode_CheckExact(value.ptr()))
    vmr::raise(PyExc_TypeError, "Expected str, got %s (result of %s)", Py_TYPE(value.ptr())->tp_name, what);
  return value;
}

// --- paths --------------------------------------------------------------------------------------

py::object get_default_config_file_path(py::handle self) {
  py::object dir = self.attr("get_default_config_dir")();
  py::object name = self.attr("get_conf_file_name")();
  return path_join({dir, name});
}

py::object get_config_dir(py::handle self) {
  py::str path = path_join({home_dir(), self.attr("CONFIG_DIR")});
  if (path_exists(path)) return path;
  // Owner-only: the folder holds settings, keys and node credentials.
  make_private_dirs(path);
  for (const char* sub : {"LOG_DIR", "INSTANCES_DIR", "KEY_PAIRS_DIR"}) {
    make_private_dirs(path_join({path, self.attr(sub)}));
  }
  py::object helper = module_name("OSHelper");
  if (truthy(helper.attr("is_windows")())) helper.attr("make_windows_file_hidden")(path);
  return path;
}

py::object sub_dir(py::handle self, const char* constant) {
  py::object path = path_join({self.attr("get_config_dir")(), self.attr(constant)});
  if (!path_exists(path)) make_private_dirs(path);
  return path;
}

py::object get_instances_dir(py::handle self) { return sub_dir(self, "INSTANCES_DIR"); }
py::object get_key_pairs_dir(py::handle self) { return sub_dir(self, "KEY_PAIRS_DIR"); }

void copy_default_to(py::handle self, py::handle target) {
  py::object source = self.attr("get_default_config_file_path")();
  write_private_file(utf8(target), read_bytes(utf8(py::str(source))));
}

py::object get_config_file_path(py::handle self) {
  py::object path = path_join({self.attr("get_config_dir")(), self.attr("get_conf_file_name")()});
  if (!path_exists(path)) copy_default_to(self, path);
  return path;
}

// --- reading the user copy ------------------------------------------------------------------------

// Parses settings text as the reader does a file: UTF-8, universal line endings.
void parse_into(py::handle parser, const std::string& data, py::handle path) {
  PyObject* text = PyUnicode_DecodeUTF8(data.data(), static_cast<Py_ssize_t>(data.size()), "strict");
  if (!text) vmr::rethrow();
  py::object stream = py::module_::import("io").attr("StringIO")(py::reinterpret_steal<py::object>(text),
                                                                 py::arg("newline") = py::none());
  parser.attr("read_file")(stream, py::arg("source") = path);
}

// Reads one copy into the parser. A file that is missing or cannot be opened leaves it empty;
// one that is not a settings file is not read (its problem is returned); bad text raises.
const char* read_into(py::handle parser, py::handle path) {
  SettingsText file = read_settings_file(utf8(py::str(path)));
  if (file.problem) return file.problem;
  if (file.opened) parse_into(parser, file.data, path);
  return nullptr;
}

py::object logger_of_module() { return module_name("log_manager_glbl").attr("get_logger")(); }

// The names a damaged user copy may be kept under: "<path>.damaged", then "<path>.damaged.2" and on.
constexpr int kAsideNames = 100;

// Moves the damaged copy `path` to the first of its aside names that nothing has (an earlier
// damaged copy or a folder of that name stays as it is): that name, or None with `failure` the
// host's error of the last try when it cannot be moved (a folder its user cannot write to).
py::object move_aside(py::handle path, py::object& failure) {
  const std::string from = utf8(path);
  int err = EEXIST;
  std::string to;
  vmr::without_lock([&] {
    for (int n = 1; n <= kAsideNames && err == EEXIST; ++n) {
      to = from + ".damaged" + (n == 1 ? std::string() : "." + std::to_string(n));
      err = vmr::files::rename_to_new(from, to);
    }
  });
  if (!err) return py::str(to);
  failure = py::reinterpret_steal<py::object>(PyObject_CallFunction(PyExc_OSError, "is", err, std::strerror(err)));
  if (!failure) vmr::rethrow();
  return py::none();
}

// Keeps a damaged user copy aside under a name of its own and starts again from a fresh copy of the
// default settings, so the package still loads. A copy that cannot be moved stays where it is, and
// the default settings are used without a user copy until it can be.
py::object set_aside(py::handle self, py::handle path, py::handle reason) {
  py::object failure;
  py::object aside = move_aside(path, failure);
  py::object parser = new_parser();
  if (aside.is_none()) {
    log(logger_of_module(), "warning",
        join_text({py::str("Settings file "), path, py::str(" could not be read ("), reason,
                   py::str(") and could not be set aside ("), describe_failure(failure),
                   py::str("); the default settings are used")}));
    read_into(parser, self.attr("get_default_config_file_path")());
    return parser;
  }
  log(logger_of_module(), "warning",
      join_text({py::str("Settings file "), path, py::str(" could not be read ("), reason,
                 py::str("); it was kept as "), aside, py::str(" and a new copy of the default settings is used")}));
  py::object fresh = self.attr("get_config_file_path")();
  read_into(parser, fresh);
  return parser;
}

py::object read_user_copy(py::handle self, py::handle path) {
  py::object parser = new_parser();
  py::object problem = vmr::guard_exception(
      [&]() -> py::object {
        const char* why = read_into(parser, path);
        return why ? py::object(py::str(why)) : py::object(py::none());
      },
      [&](py::error_already_set& e) -> py::object { return describe_failure(e.value()); });
  if (problem.is_none()) return parser;
  return set_aside(self, path, problem);
}

// --- snapshots and merging ------------------------------------------------------------------------

py::dict copy_dict(py::handle d) {
  PyObject* c = PyDict_Copy(d.ptr());
  if (!c) vmr::rethrow();
  return py::reinterpret_steal<py::dict>(c);
}

py::object item_or_none(py::handle dict, py::handle key) {
  PyObject* v = PyDict_GetItemWithError(dict.ptr(), key.ptr());
  if (!v) {
    if (PyErr_Occurred()) vmr::rethrow();
    return py::none();
  }
  return py::reinterpret_borrow<py::object>(v);
}

// Three-way merge: our content, plus what others changed on disk since `base` where we did not
// change the same section or key ourselves. Our section order stands; sections others added
// follow at the end.
py::dict merge(py::dict base, py::dict ours, py::dict theirs) {
  py::dict result;
  for (auto item : ours) result[item.first] = copy_dict(item.second);
  for (auto item : theirs) {
    py::handle name = item.first;
    py::dict their_keys = py::reinterpret_borrow<py::dict>(item.second);
    py::object base_keys = item_or_none(base, name);
    py::object our_keys = item_or_none(ours, name);
    if (base_keys.is_none()) {
      if (our_keys.is_none()) {
        result[name] = copy_dict(their_keys);
      } else {
        py::dict merged = result[name].cast<py::dict>();
        for (auto kv : their_keys)
          if (!merged.contains(kv.first)) merged[kv.first] = kv.second;
      }
      continue;
    }
    if (our_keys.is_none()) continue;  // we removed it: our removal stands
    py::dict merged = result[name].cast<py::dict>();
    py::dict keys;
    for (auto kv : base_keys.cast<py::dict>()) keys[kv.first] = py::none();
    for (auto kv : their_keys) keys[kv.first] = py::none();
    for (auto kv : keys) {
      py::object b = item_or_none(base_keys, kv.first), t = item_or_none(their_keys, kv.first),
                 o = item_or_none(our_keys, kv.first);
      if (equal(t, b) || !equal(o, b)) continue;
      if (t.is_none())
        PyDict_DelItem(merged.ptr(), kv.first.ptr());
      else
        merged[kv.first] = t;
    }
  }
  for (auto item : base) {
    if (theirs.contains(item.first) || !ours.contains(item.first)) continue;
    if (equal(ours[item.first], item.second)) PyDict_DelItem(result.ptr(), item.first.ptr());
  }
  return result;
}

void apply_content(py::handle parser, py::dict content) {
  py::str dflt("DEFAULT");
  for (py::handle name : py::list(parser.attr("sections")())) parser.attr("remove_section")(name);
  py::object defaults = parser.attr("defaults")();
  defaults.attr("clear")();
  for (auto item : content) {
    py::handle name = item.first;
    if (equal(name, dflt)) {
      for (auto kv : py::reinterpret_borrow<py::dict>(item.second)) defaults[kv.first] = kv.second;
      continue;
    }
    parser.attr("add_section")(name);
    for (auto kv : py::reinterpret_borrow<py::dict>(item.second)) parser.attr("set")(name, kv.first, kv.second);
  }
}

// Secret values that a file still holds in clear (written by earlier versions, edited by hand)
// move into the credential store as the file is rewritten. When the store refuses, the value
// stays where it already was, and a warning says so (without the value).
void move_clear_secrets(py::handle self, py::dict content) {
  for (auto item : content) {
    py::dict keys = py::reinterpret_borrow<py::dict>(item.second);
    for (py::handle key : py::list(keys.attr("keys")())) {
      if (is_conn_text_key(item.first, key)) {
        auto split = split_conn_password(keys[key]);
        if (split && secret_try_put(self, secret_name(item.first, key), split->second)) keys[key] = split->first;
        continue;
      }
      if (!is_secret_key(item.first, key)) continue;
      py::object value = keys[key];
      if (!truthy(value)) continue;
      if (!secret_try_put(self, secret_name(item.first, key), value)) continue;
      if (equal(item.first, py::str("network")))
        keys[key] = py::str("");
      else
        PyDict_DelItem(keys.ptr(), key.ptr());
    }
  }
}

// What the file holds now; nothing when it cannot be read as settings (it is then written over
// with ours) or is empty.
std::optional<py::dict> read_disk(py::handle path) {
  return vmr::guard_exception(
      [&]() -> std::optional<py::dict> {
        py::object parser = new_parser();
        if (read_into(parser, path)) return std::nullopt;
        py::dict content = snapshot(parser);
        if (!py::len(content)) return std::nullopt;
        return content;
      },
      [](py::error_already_set&) -> std::optional<py::dict> { return std::nullopt; });
}

std::string render(py::dict content) {
  py::object parser = new_parser();
  apply_content(parser, content);
  py::object buffer = py::module_::import("io").attr("StringIO")();
  parser.attr("write")(buffer);
  return utf8(buffer.attr("getvalue")());
}

// --- reads of secret settings -------------------------------------------------------------------

// A failure met while reading a secret setting, raised again as the same kind of error with a
// text of ours: the original's text may quote the value.
[[noreturn]] void raise_scrubbed(py::handle type, py::str text) {
  py::object made = vmr::guard_exception([&]() -> py::object { return type(text); },
                                         [](py::error_already_set&) -> py::object { return py::none(); });
  if (!PyExceptionInstance_Check(made.ptr())) made = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(text);
  vmr::raise_object(reinterpret_cast<PyObject*>(Py_TYPE(made.ptr())), made);
}

bool passes(py::handle test, py::handle value, bool secret, py::handle head) {
  if (!secret) return truthy(test(value));
  try {
    return truthy(test(value));
  } catch (py::error_already_set& e) {
    if (!vmr::is_ordinary_error(e)) throw;
    py::object type = e.type();
    raise_scrubbed(type, join_text({head, py::str(": the validation test failed ("), type.attr("__name__"),
                                    py::str(")")}));
  }
}

// --- bodies ---------------------------------------------------------------------------------------

void init(py::handle self) {
  self.attr("default_config") = new_parser();
  py::object default_path = self.attr("get_default_config_file_path")();
  if (!path_exists(default_path))
    vmr::raise(PyExc_FileNotFoundError, "Configuration file %U cannot be found.", py::str(default_path).ptr());
  read_into(self.attr("default_config"), default_path);
  py::object path = self.attr("get_config_file_path")();
  if (FileEntry* entry = entry_for_path(path)) {
    // Another object already holds this file: share its settings, brought up to date with
    // what was written to disk since.
    self.attr("config") = entry->parser;
    FileLock lock(self);
    refresh(*entry, path);
  } else {
    py::object parser = read_user_copy(self, path);
    add_entry(path, parser);
    self.attr("config") = parser;
  }
  self.attr("logger") = module_name("log_manager_glbl").attr("get_logger")();
  self.attr("raise_validation_error") = false;
  self.attr("validation_error") = py::str("");
}

py::object not_implemented(py::handle) { return py::none(); }

py::object convert_key_value(py::handle key_value, py::handle key_type) {
  py::handle builtins_str = reinterpret_cast<PyObject*>(&PyUnicode_Type);
  if (equal(key_type, builtins_str)) return py::reinterpret_borrow<py::object>(key_value);
  if (equal(key_type, reinterpret_cast<PyObject*>(&PyLong_Type))) {
    PyObject* r = PyNumber_Long(key_value.ptr());
    if (!r) vmr::rethrow();
    return py::reinterpret_steal<py::object>(r);
  }
  if (equal(key_type, reinterpret_cast<PyObject*>(&PyFloat_Type))) {
    PyObject* r = PyNumber_Float(key_value.ptr());
    if (!r) vmr::rethrow();
    return py::reinterpret_steal<py::object>(r);
  }
  if (equal(key_type, reinterpret_cast<PyObject*>(&PyBool_Type))) {
    py::object text = py::str(key_value).attr("lower")().attr("strip")();
    return py::bool_(equal(text, py::str("true")));
  }
  vmr::raise(PyExc_SystemError, "Unsupported key_type: %S", key_type.ptr());
}

// config[section][key], the host's KeyError for a missing section or key.
py::object lookup(py::handle parser, py::handle section, py::handle key) {
  return parser[section][key];
}

py::object convert(py::handle self, py::handle value, py::handle key_type) {
  return self.attr("_convert_key_value")(value, key_type);
}

py::object get_body(py::handle self, py::str section, py::str key, py::object key_type, vmr::Rest rest) {
  return typed_get(self, section, key, key_type, rest.values);
}

py::object get_list(py::dict section_dict, py::str key_format) {
  py::list found;
  for (long long i = 0;; ++i) {
    py::object key = key_format.attr("format")(i);
    int has = PyDict_Contains(section_dict.ptr(), key.ptr());
    if (has < 0) vmr::rethrow();
    if (!has) return found;
    found.append(section_dict[key]);
  }
}

py::object get_section_list(py::handle self, py::str section_prefix) {
  FileLock lock(self);
  py::object config = self.attr("config");
  py::list records;
  for (py::handle name : section_names(self, section_prefix)) records.append(py::dict(config[name]));
  return records;
}

void save_section_list(py::handle self, py::str section_prefix, py::object value) {
  vmr::check_assert(PyList_Check(value.ptr()));
  Transaction changing(self);
  replace_sections(self, section_prefix, value);
  save(self);
}

py::object get_default_config_file_path_checked(py::handle self) { return text_result(get_default_config_file_path(self), "get_default_config_file_path"); }
py::object get_config_dir_checked(py::handle self) { return text_result(get_config_dir(self), "get_config_dir"); }
py::object get_instances_dir_checked(py::handle self) { return text_result(get_instances_dir(self), "get_instances_dir"); }
py::object get_key_pairs_dir_checked(py::handle self) { return text_result(get_key_pairs_dir(self), "get_key_pairs_dir"); }
py::object get_config_file_path_checked(py::handle self) { return text_result(get_config_file_path(self), "get_config_file_path"); }

void save_body(py::handle self) { save(self); }
void save_value_body(py::handle self, py::str section, py::str key, py::str value) { save_value(self, section, key, value); }

}  // namespace

py::dict snapshot(py::handle parser) {
  py::dict content;
  py::dict defaults = copy_dict(parser.attr("defaults")());
  if (py::len(defaults)) content[py::str("DEFAULT")] = defaults;
  py::handle sections = parser.attr("_sections");
  for (auto item : py::reinterpret_borrow<py::dict>(sections))
    content[item.first] = copy_dict(item.second);
  return content;
}

void refresh(FileEntry& entry, py::handle path) {
  std::optional<py::dict> theirs = read_disk(path);
  if (!theirs) return;
  py::dict ours = snapshot(entry.parser);
  py::dict merged = merge(entry.base, ours, *theirs);
  if (!equal(merged, ours)) apply_content(entry.parser, merged);
  entry.base = *theirs;
}

py::list section_names(py::handle self, py::handle prefix) {
  py::list names;
  for (py::handle name : py::list(self.attr("config").attr("sections")()))
    if (truthy(name.attr("startswith")(prefix))) names.append(name);
  return names;
}

void replace_sections(py::handle self, py::handle prefix, py::handle records) {
  py::object config = self.attr("config");
  for (py::handle name : section_names(self, prefix)) config.attr("remove_section")(name);
  Py_ssize_t i = 0;
  for (py::handle record : records) {
    py::str name = join_text({prefix, py::int_(i++)});
    config.attr("add_section")(name);
    for (auto kv : record.attr("items")()) {
      py::object pair = py::reinterpret_borrow<py::object>(kv);
      config.attr("set")(name, py::str(pair[py::int_(0)]).attr("lower")(), py::str(pair[py::int_(1)]));
    }
  }
}

py::object typed_get(py::handle self, py::str section, py::str key, py::handle key_type, py::tuple validations) {
  FileLock lock(self);
  py::object config = self.attr("config");
  py::object defaults = self.attr("default_config");
  py::object logger = self.attr("logger");
  const bool secret = holds_secret(section, key);
  auto shown = [&](py::handle v) -> py::str { return secret ? mask() : py::str(v); };
  py::str head = join_text({py::str("["), section, py::str("] "), key});

  // Opened before the first write a read makes, so that the repair is decided on the file as it
  // is now: a value another process saved meanwhile is taken, not overwritten with the default.
  std::optional<Transaction> changing;
  bool reread = false;
  for (;;) {
    py::object value;
    bool missing = false;
    try {
      value = lookup(config, section, key);
    } catch (py::error_already_set& e) {
      if (e.matches(PyExc_KeyError)) {
        missing = true;
      } else if (e.matches(PyExc_Exception) && secret) {
        py::object type = e.type();
        log(logger, "error", join_text({head, py::str(" could not be read ("), type.attr("__name__"), py::str(")")}));
        raise_scrubbed(type, join_text({head, py::str(" could not be read")}));
      } else if (e.matches(PyExc_Exception)) {
        vmr::HandlingScope scope(e);
        log(logger, "error", join_text({head, py::str(" could not be read")}), true);
        throw;
      } else {
        throw;
      }
    }
    if (missing && !changing) {
      lookup(defaults, section, key);  // missing from both copies: the KeyError, nothing to write
      changing.emplace(self);
      continue;
    }
    if (missing) {
      py::object default_text = lookup(defaults, section, key);
      log(logger, "warning",
          join_text({head, py::str(" was not found in "), self.attr("get_conf_file_name")(),
                     py::str(" file, using default value = "), shown(default_text)}));
      if (!truthy(config.attr("has_section")(section))) config.attr("add_section")(section);
      config.attr("set")(section, key, default_text);
      save(self);
      value = default_text;
    }

    // The repair runs after the conversion's handler has ended, so its own failure does not
    // carry the first one (which may quote the value) as its context.
    py::object converted;
    py::object error_text;
    try {
      converted = convert(self, value, key_type);
    } catch (py::error_already_set& e) {
      if (!vmr::is_ordinary_error(e)) throw;
      error_text = secret ? mask() : py::str(e.value());
    }
    const bool converted_as_is = !error_text;
    if (!converted_as_is) {
      py::object default_text = lookup(defaults, section, key);
      log(logger, "warning",
          join_text({py::str("Configuration error occurred while reading "), head, py::str(" = "), shown(value),
                     py::str(" from "), self.attr("get_conf_file_name")(), py::str(". Type needs to be "),
                     py::str(key_type), py::str(". \nUsing default value "), shown(default_text),
                     py::str(". \nError msg: "), error_text}));
      converted = convert(self, default_text, key_type);
      config.attr("set")(section, key, py::str(converted));
    }
    value = converted;

    bool restart = false;
    for (py::handle pair : validations) {
      py::object test = pair[py::int_(0)];
      py::object message = pair[py::int_(1)];
      if (passes(test, value, secret, head)) continue;
      if (!changing && !truthy(self.attr("raise_validation_error"))) {
        changing.emplace(self);
        // Read again from the file as it is now, unless this read already logged a repair.
        if (converted_as_is && !reread) {
          reread = restart = true;
          break;
        }
      }
      py::str validation_err =
          join_text({head, py::str(" value "), shown(value), py::str(" is not valid. "), message});
      py::object default_value = convert(self, lookup(defaults, section, key), key_type);
      if (vmr::assertions_enabled() && !truthy(test(default_value))) {
        py::str text = join_text({py::str("Default configuration value fails validation: "), validation_err,
                                  py::str(". \nPlease re-install Velmora AI to ensure configuration file integrity")});
        vmr::raise_object(PyExc_AssertionError, text);
      }
      log(logger, "warning", validation_err);
      config.attr("set")(section, key, py::str(default_value));
      self.attr("validation_error") = message;
      if (truthy(self.attr("raise_validation_error"))) {
        self.attr("raise_validation_error") = false;
        vmr::raise_object(PyExc_ValueError, message);
      }
      save(self);
      return default_value;
    }
    if (!restart) return value;
  }
}

void save(py::handle self) {
  Transaction changing(self);
  FileEntry& entry = entry_of(self);
  py::object path = self.attr("get_config_file_path")();
  py::object config = self.attr("config");
  py::dict ours = snapshot(config);
  py::dict content = snapshot(config);
  move_clear_secrets(self, content);
  write_private_file(utf8(py::str(path)), render(content));
  if (!equal(content, ours)) apply_content(config, content);
  entry.base = snapshot(config);
  entry.path = py::str(path);
}

void save_value(py::handle self, py::handle section, py::handle key, py::handle value) {
  Transaction changing(self);
  py::object config = self.attr("config");
  if (!truthy(config.attr("has_section")(section))) config.attr("add_section")(section);
  config.attr("set")(section, key, value);
  save(self);
}

void build_conf_base(vmr::ModuleContext& ctx) {
  using vmr::typed;
  py::object abc = py::module_::import("abc");
  vmr::ClassBuilder cls(ctx, "ConfBase", py::make_tuple(abc.attr("ABC")), abc.attr("ABCMeta"));
  cls.attr("__doc__", py::str("Abstract base of every settings-file object: a default copy shipped with the code and a "
                              "user copy in the configuration directory, read into two INI parsers."));
  cls.attr("CONFIG_DIR", py::str(".velmora"))
      .attr("LOG_DIR", py::str("logs"))
      .attr("INSTANCES_DIR", py::str("instances"))
      .attr("KEY_PAIRS_DIR", py::str("key_pairs"));
  cls.method({"__init__", {{"self"}}, nullptr, typed<init>(),
              "Reads the default copy and the user copy (made from the default copy when missing)."})
      .method({"get_default_config_dir", {{"self"}}, "str", typed<not_implemented>(),
               "The folder of the default copy.", true})
      .method({"get_conf_file_name", {{"self"}}, "str", typed<not_implemented>(),
               "The file name of the settings file, the same for both copies.", true})
      .method({"get_default_config_file_path", {{"self"}}, "str",
               typed<get_default_config_file_path_checked>(),
               "The full path of the default copy."})
      .method({"get_config_dir", {{"self"}}, "str",
               typed<get_config_dir_checked>(),
               "The configuration directory; made owner-only with its folders when missing."})
      .method({"get_instances_dir", {{"self"}}, "str",
               typed<get_instances_dir_checked>(),
               "The folder of the per-node directories; made when missing."})
      .method({"get_key_pairs_dir", {{"self"}}, "str",
               typed<get_key_pairs_dir_checked>(),
               "The folder of the nodes' key files; made when missing."})
      .method({"get_config_file_path", {{"self"}}, "str",
               typed<get_config_file_path_checked>(),
               "The full path of the user copy; made from the default copy when missing."})
      .method({"_save", {{"self"}}, nullptr, typed<save_body>(),
               "Writes the settings to the user copy, merged with what others wrote since."})
      .static_method({"_convert_key_value", {{"key_value"}, {"key_type"}}, nullptr, typed<convert_key_value>(),
                      "Converts a stored text to str, int, float or bool."})
      .method({"_get",
               {{"self"},
                {"section", "str"},
                {"key", "str"},
                {"key_type", "type", "str"},
                vmr::star_args("validation_tuples")},
               nullptr,
               typed<get_body>(),
               "Reads one setting converted to `key_type` and checked by the validation pairs; a missing, "
               "unconvertible or invalid value is repaired from the default copy."})
      .static_method({"_get_list", {{"section_dict", "dict"}, {"key_format", "str"}}, "List[str]", typed<get_list>(),
                      "The values of the keys key_format.format(0), .format(1), ... up to the first missing one."})
      .method({"_get_section_list", {{"self"}, {"section_prefix", "str"}}, "List[dict]", typed<get_section_list>(),
               "The sections whose name begins with the prefix, as dictionaries, in file order."})
      .method({"_save_section_list", {{"self"}, {"section_prefix", "str"}, {"value", "List[dict]"}}, nullptr,
               typed<save_section_list>(),
               "Replaces the sections with the prefix by the records of `value`, numbered from 0, and saves."})
      .method({"_save_value", {{"self"}, {"section", "str"}, {"key", "str"}, {"value", "str"}}, nullptr,
               typed<save_value_body>(), "Stores one value (adding its section when missing) and saves."});
  cls.build();
}

}  // namespace basecfg
