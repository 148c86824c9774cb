// Basecfg: the settings of core.conf as typed properties (sizes, waiting flags, container engine,
// model tracking, development switches, network and organisation settings, proxy, debug switch).
#include <cmath>
#include <limits>

#include "basecfg.hpp"
#include "velmoracore/support/interop/typed.hpp"

namespace basecfg {

namespace {

using vmr::Check;
using vmr::Data;
using vmr::typed;

// A type object starts with the ordinary object header, so the cast is valid. The handle is
// borrowed, which is enough for the built-in types passed here.
py::handle type_of(PyTypeObject* t) { return reinterpret_cast<PyObject*>(t); }
py::handle str_type() { return type_of(&PyUnicode_Type); }

// The tuple a property was registered with, holding at least `n` items.
py::tuple data_tuple(Data d, Py_ssize_t n) {
  // The tuple check comes first because PyTuple_GET_SIZE doesn't test its argument. A longer tuple
  // passes: secret_setting asks for two items of the three that secret() registers.
  if (!d.value || !PyTuple_Check(d.value.ptr()) || PyTuple_GET_SIZE(d.value.ptr()) < n)
    vmr::raise(PyExc_SystemError, "a setting property was registered without its %zd-item data", n);
  // Borrowing takes a reference of its own, so the tuple outlives the Data argument it came from.
  return py::reinterpret_borrow<py::tuple>(d.value);
}

// The empty tuple means no validation pairs: only the type is asked for. Errors go to the caller;
// read_or is the variant that absorbs them.
py::object read_setting(py::handle self, const char* section, const char* key, py::handle type) {
  return typed_get(self, py::str(section), py::str(key), type, py::tuple());
}

// A read whose every failure gives the fallback (the typed read has logged what it had to).
py::object read_or(py::handle self, const char* section, const char* key, py::handle type, py::object fallback) {
  return vmr::guard_exception([&] { return read_setting(self, section, key, type); },
                              [&](py::error_already_set&) { return fallback; });
}

// data: (section, key, type, fallback, validation pairs)
py::object fallback_getter(py::handle self, Data d) {
  // Unpacking stays outside the guard, so a property registered with the wrong data raises
  // SystemError instead of quietly reading as its fallback.
  py::tuple t = data_tuple(d, 5);
  py::object fallback = t[3];
  return vmr::guard_exception([&] { return typed_get(self, t[0], t[1], t[2], t[4]); },
                              [&](py::error_already_set&) { return fallback; });
}

// data: (section, key, pairs)
py::object validated_getter(py::handle self, Data d) {
  // Unlike fallback_getter there is no fallback here, so an error out of typed_get reaches whoever
  // reads the property.
  py::tuple t = data_tuple(d, 3);
  return typed_get(self, t[0], t[1], type_of(&PyLong_Type), t[2]);
}

// data: (section, key). Text settings store the text itself (None is refused by the parser).
void text_setter(py::handle self, py::handle value, Data d) {
  py::tuple t = data_tuple(d, 2);
  save_value(self, t[0], t[1], value);
}

// For values that aren't text: True is stored as "True" and 1440 as "1440". The value isn't
// checked against the validation pairs here; those belong to the getter's data.
void text_form_setter(py::handle self, py::handle value, Data d) {
  py::tuple t = data_tuple(d, 2);
  save_value(self, t[0], t[1], py::str(value));
}

// repr gives the shortest text that parses back to the same double, so a stored time loses no
// precision: 0.1 is written as "0.1".
void real_setter(py::handle self, double value, Data d) {
  py::tuple t = data_tuple(d, 2);
  save_value(self, t[0], t[1], py::repr(py::float_(value)));
}

// Validation tests: data (operator, bound); operator 3 is "a finite number".
bool check_body(py::handle value, Data d) {
  // The tuple is the (op, bound) that pair() attached to the test function.
  py::tuple t = data_tuple(d, 2);
  if (t[0].cast<int>() == 3) {
    double v = PyFloat_AsDouble(value.ptr());
    // -1.0 is both a legal value and the error signal of PyFloat_AsDouble, so only a pending
    // Python error tells them apart.
    if (v == -1.0 && PyErr_Occurred()) vmr::rethrow();
    return std::isfinite(v);
  }
  // Indexed by the operator: 0 is >, 1 is <=, 2 is >=. With (1, 1000) the value 1000 passes and
  // 1001 fails. Operator 3 has returned above and must not reach this table, which has three
  // entries.
  static const int ops[] = {Py_GT, Py_LE, Py_GE};
  int r = PyObject_RichCompareBool(value.ptr(), t[1].ptr(), ops[t[0].cast<int>()]);
  // A negative result means the comparison itself raised, for example between types that have no
  // order; it must not count as a passed test.
  if (r < 0) vmr::rethrow();
  return r != 0;
}

// CONFIG_DIR is looked up on each read, so a changed Bedrock.CONFIG_DIR shows in the next path.
py::object log_path(py::handle) {
  return path_join({home_dir(), module_name("Bedrock").attr("CONFIG_DIR"), py::str("logs"), py::str("velmora.log")});
}

// --- network ----------------------------------------------------------------------------------

py::object disable_ssl_check(py::handle self) {
  // A failed read gives False, so an unreadable setting leaves certificate verification on.
  py::object off = read_or(self, "network", "disable_ssl_check", type_of(&PyBool_Type), py::bool_(false));
  if (truthy(off))
    log(self.attr("logger"), "warning",
        py::str("TLS certificate verification is switched off for connections through the proxy "
                "([network] disable_ssl_check = True)"));
  return off;
}

// None stands for a failed read, while an empty text may still come back as such. Callers measure
// the result with text_len, or test for None first, to treat both as unset.
py::object proxy_text(py::handle self, const char* key) {
  return read_or(self, "network", key, str_type(), py::none());
}

// --- secret settings: the value in the credential store ----------------------------------------

// data: (section, key, keep_key). A clear value that an older file still holds is read as it is.
py::object secret_setting(py::handle self, Data d) {
  py::tuple t = data_tuple(d, 2);
  // Any stored value that isn't None wins over the file. The lookup is outside the guard, so an
  // error raised by the store reaches the reader, while a failed read of the file gives None.
  py::object stored = secret_get(self, secret_name(t[0], t[1]));
  if (!stored.is_none()) return stored;
  return vmr::guard_exception([&] { return typed_get(self, t[0], t[1], str_type(), py::tuple()); },
                              [&](py::error_already_set&) -> py::object { return py::none(); });
}

// The value goes into the store (an empty one removes it); the file keeps the key empty where
// the default copy has it (so no repair puts it back), or not at all.
void set_secret_setting(py::handle self, py::str value, Data d) {
  // All three items are needed here, since keep_key decides what happens to the key in the file.
  py::tuple t = data_tuple(d, 3);
  // Declared before the first change so that it spans both the store and the file, and ends when
  // the function is left by any path.
  Transaction changing(self);
  py::str name = secret_name(t[0], t[1]);
  if (py::len(value))
    secret_put(self, name, value);
  else
    secret_remove(self, name);
  // With keep_key (the proxy password) the key stays with an empty value; without it (the registry
  // credential) the option is taken out below. Either way no clear value from an older file is
  // left under the key.
  if (truthy(t[2])) {
    save_value(self, t[0], t[1], py::str(""));
    return;
  }
  py::object config = self.attr("config");
  if (truthy(config.attr("has_section")(t[0]))) config.attr("remove_option")(t[0], t[1]);
  save(self);
}

// A connection text (data: section, key): core.conf keeps it without its password, which the
// store keeps; read back whole.
py::object conn_text_setting(py::handle self, Data d) {
  py::tuple t = data_tuple(d, 2);
  py::object text = vmr::guard_exception([&] { return typed_get(self, t[0], t[1], str_type(), py::tuple()); },
                                         [&](py::error_already_set&) -> py::object { return py::none(); });
  // Without a text there is nothing to join a password to, so the store isn't consulted.
  if (text.is_none()) return text;
  return join_conn_password(self, t[0], t[1], text);
}

// The text and its password live in two places that must match, because conn_text_setting joins
// whatever the store holds to whatever the file holds. The setter therefore changes both and
// undoes the store when the file can't be written.
void set_conn_text_setting(py::handle self, py::str value, Data d) {
  py::tuple t = data_tuple(d, 2);
  Transaction changing(self);
  py::str name = secret_name(t[0], t[1]);
  auto split = split_conn_password(value);
  // The new text carries no password. The stored one has to go, or the next read would join the
  // former password to the new text.
  if (!split) {
    secret_remove(self, name);
    save_value(self, t[0], t[1], value);
    return;
  }
  // Fetched before the overwrite, as it is the only copy that the rollback below can put back.
  // None means there was no entry, so the rollback removes the new one instead of storing None.
  py::object previous = secret_get(self, name);
  secret_put(self, name, split->second);
  try {
    save_value(self, t[0], t[1], split->first);
  } catch (py::error_already_set&) {
    // The file still holds the former text: its password goes back with it.
    vmr::guard_exception(
        [&] {
          if (previous.is_none())
            secret_remove(self, name);
          else
            secret_put(self, name, previous);
        },
        [](py::error_already_set&) {});
    // Rethrows the error of the failed save. The guard above swallows a failure of the rollback
    // itself, so that it can't replace the error the caller needs to see.
    throw;
  }
}

// The file is written first, so a failed save leaves the cached flag as it was. Refreshing the
// flag here is what keeps proxy_enabled right after a change: a host "ab" sets it to False, "abc"
// to True.
void set_proxy_host(py::handle self, py::str value) {
  save_value(self, py::str("network"), py::str("proxy_host"), value);
  self.attr("_proxy_enabled") = py::bool_(py::len(value) >= 3);
}

// Looks in the instance's own __dict__, so only a flag already set on this object counts as
// cached. The first read computes and stores it; later reads don't touch the setting, and
// set_proxy_host replaces the flag.
py::object proxy_enabled(py::handle self) {
  py::object dict = self.attr("__dict__");
  if (dict.contains("_proxy_enabled")) return dict["_proxy_enabled"];
  py::object host = proxy_text(self, "proxy_host");
  bool enabled = !host.is_none() && py::len(host) >= 3;
  self.attr("_proxy_enabled") = py::bool_(enabled);
  return py::bool_(enabled);
}

// Lets callers test unset and empty in one comparison: None and "" both give 0.
size_t text_len(py::handle v) { return v.is_none() ? 0 : py::len(v); }

// The proxy settings after checking, as the URL, ssh and tuple builders share them. When present
// is false the other fields are not filled in and must not be used. When it is true, user and pwd
// are either both set or both None.
struct ProxySetup {
  bool present = false;
  py::object scheme;  // "http" unless the host setting names https itself
  py::object host, port, user, pwd;  // user/pwd None when not used
};

// Reads the host, port, user and password settings afresh on each call and turns them into a
// ProxySetup. The order matters: without a host the port isn't looked at, so a missing port is an
// error only when a proxy is wanted.
ProxySetup proxy_setup(py::handle self) {
  ProxySetup s;
  py::object host = proxy_text(self, "proxy_host");
  if (text_len(host) < 2) return s;
  py::str raw = py::str(host);
  // The scheme is taken from the raw text before the prefix is cut off below. A host with no
  // prefix gets "http".
  s.scheme = py::str(truthy(raw.attr("lower")().attr("startswith")("https://")) ? "https" : "http");
  py::object h = raw;
  if (truthy(h.attr("__contains__")("http"))) h = h.attr("replace")("http://", "");
  if (truthy(h.attr("__contains__")("https"))) h = h.attr("replace")("https://", "");
  py::object port = proxy_text(self, "proxy_port");
  // proxy_conf_tuple and proxy_conf_for_ssh catch this error, log it and answer with None values;
  // get_proxy_setup lets it through to its caller.
  if (text_len(port) == 0)
    vmr::raise(PyExc_ValueError, "No proxy port defined. Please update in settings or enter using core.conf file");
  s.present = true;
  s.host = h;
  s.port = port;
  s.user = py::none();
  s.pwd = py::none();
  py::object user = proxy_text(self, "proxy_user");
  if (text_len(user) >= 2) {
    // Read through the property, not with proxy_text, because the password normally lives in the
    // credential store and not in the file.
    py::object pwd = self.attr("network__proxy_pwd");
    if (text_len(pwd) >= 2) {
      s.user = user;
      // User and password are set together, which url_user_part relies on: it tests only the user
      // before quoting both.
      s.pwd = pwd;
    } else {
      log(self.attr("logger"), "warning", py::str("Proxy user defined without password. User will be ignored"));
    }
  }
  return s;
}

// The user part of a proxy address, percent-encoded so any character survives the URL.
py::str url_user_part(const ProxySetup& s) {
  if (s.user.is_none()) return py::str("");
  py::object q = py::reinterpret_borrow<py::object>(urllib_quote.get());
  // By default quote leaves "/" as it is, so safe is emptied to have it encoded too. User "a/b"
  // with password "p@x" becomes "a%2Fb:p%40x@"; the only plain ":" and "@" left are the
  // separators.
  return join_text({q(s.user, py::arg("safe") = ""), py::str(":"), q(s.pwd, py::arg("safe") = ""), py::str("@")});
}

// The scheme isn't part of the result, and the user part is "" rather than None when a proxy is
// set without a usable user.
py::object get_proxy_setup(py::handle self) {
  ProxySetup s = proxy_setup(self);
  if (!s.present) return py::make_tuple(py::none(), py::none(), py::none());
  return py::make_tuple(url_user_part(s), s.host, s.port);
}

// HTTP and HTTPS traffic go through the same proxy, so both items hold the same address. A failure
// is logged and gives the same (None, None) as no proxy, so callers can't tell the two apart.
py::object proxy_conf_tuple(py::handle self) {
  return vmr::guard_exception(
      [&]() -> py::object {
        ProxySetup s = proxy_setup(self);
        if (!s.present || text_len(s.host) == 0) return py::make_tuple(py::none(), py::none());
        py::str address = join_text({s.scheme, py::str("://"), url_user_part(s), s.host, py::str(":"), s.port});
        return py::make_tuple(address, address);
      },
      [&](py::error_already_set&) -> py::object {
        log(self.attr("logger"), "error", py::str("Could not get proxy info"), true);
        return py::make_tuple(py::none(), py::none());
      });
}

// One value of the ProxyCommand: quoted for the shell ssh runs it with, "%" doubled so ssh does
// not take it for one of its own tokens, and escaped for the double quotes around the option.
py::str ssh_value(py::handle value) {
  // "%" is doubled before quoting, while the text is still the plain value. Quoting comes next
  // because the inner shell that runs the command removes its quotes last.
  py::object quoted = shlex_quote.get()(py::str(value).attr("replace")("%", "%%"));
  // The backslash must come first, or the backslashes added for the other characters would be
  // doubled again. For a$b the quoting gives 'a$b' and this loop 'a\$b'; the outer double quotes
  // turn that back into 'a$b' for the inner shell.
  for (const char* c : {"\\", "\"", "$", "`"}) quoted = quoted.attr("replace")(c, join_text({py::str("\\"), py::str(c)}));
  return py::str(quoted);
}

py::object proxy_conf_for_ssh(py::handle self) {
  return vmr::guard_exception(
      [&]() -> py::object {
        py::object custom = self.attr("network__proxy_custom_ssh");
        // A custom option is returned untouched and before proxy_setup runs, so it works without a
        // host or port and none of the quoting applies to it.
        if (text_len(custom) > 0) return custom;
        ProxySetup s = proxy_setup(self);
        if (!s.present || text_len(s.host) == 0) return py::none();
        // OpenBSD nc: -x host:port names the proxy, -P its user; nc asks for the password itself,
        // so it never stands on a command line.
        py::str command = join_text({py::str("ProxyCommand=nc -X connect -x "),
                                     ssh_value(join_text({s.host, py::str(":"), s.port}))});
        // proxy_setup has already dropped a user without a password, so such a user doesn't appear
        // here either.
        if (!s.user.is_none()) command = join_text({command, py::str(" -P "), ssh_value(s.user)});
        // Here "%h" and "%p" keep their single percent sign, since ssh must replace them with the
        // target host and port. Host "gate" with port 3128 and no user gives -o "ProxyCommand=nc
        // -X connect -x gate:3128 %h %p".
        return join_text({py::str("-o \""), command, py::str(" %h %p\"")});
      },
      [&](py::error_already_set&) -> py::object {
        log(self.attr("logger"), "error", py::str("Could not get proxy info"), true);
        return py::none();
      });
}

// A configured proxy replaces the variables whatever the flag says; the flag only decides whether
// they are removed when there is none. As proxy_conf_tuple also gives None after an error, a
// forced call then clears them too.
void apply_proxy_settings(py::handle self, bool force_overwrite) {
  py::tuple pair = proxy_conf_tuple(self);
  py::object environ = os_mod.get().attr("environ");
  if (text_len(pair[0]) > 0) {
    // Both spellings are set because programs differ in which one they read. Assigning through
    // os.environ also changes the environment that child processes inherit.
    environ["HTTP_PROXY"] = pair[0];
    environ["http_proxy"] = pair[0];
    environ["HTTPS_PROXY"] = pair[1];
    environ["https_proxy"] = pair[1];
    return;
  }
  if (!force_overwrite) return;
  // Deleting an absent name raises KeyError, hence the test before each one. Where names ignore
  // case, as on Windows, the first spelling removes the second as well.
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"})
    if (environ.contains(name)) environ.attr("__delitem__")(name);
}

// --- debug switch -------------------------------------------------------------------------------

const char* const kLogSections[] = {"handler_consoleHandler", "handler_rotatingFileHandler", "logger_root",
                                    "logger_velmora", "logger_velmoraAudit"};

py::object debug_mode(py::handle self) {
  return vmr::guard_exception(
      [&]() -> py::object {
        // Only the main logger's section decides, although the setter writes five. A missing or
        // unreadable level counts as not debugging.
        py::object level = read_setting(self, "logger_velmora", "level", str_type());
        return py::bool_(py::str(level).attr("lower")().equal(py::str("debug")));
      },
      [](py::error_already_set&) -> py::object { return py::bool_(false); });
}

void set_debug_mode(py::handle self, bool debug) {
  Transaction changing(self);
  // Indexing a configparser with an unknown section raises KeyError, which is how the first loop
  // stops the switch. The levels are then set in memory and saved once, after all five.
  py::object config = self.attr("config");
  // All five sections or none: a missing one stops the switch before anything changes.
  for (const char* section : kLogSections) py::object found = config[py::str(section)];
  py::str level(debug ? "DEBUG" : "INFO");
  for (const char* section : kLogSections) config.attr("set")(section, "level", level);
  save(self);
}

// --- development settings: the user copy alone, never repaired ----------------------------------

py::object raw_dev(py::handle self, const char* key, py::handle type, py::object fallback) {
  return vmr::guard_exception(
      [&]() -> py::object {
        // Reads the parsed configuration directly rather than through typed_get, which keeps these
        // settings out of its repair. A missing section or key raises KeyError and ends in the
        // fallback.
        py::object text = self.attr("config")[py::str("development_settings")][py::str(key)];
        // Only "true" counts, in any case and with surrounding blanks. Other text such as "yes" or
        // "1" is False, not the fallback; the fallback is for a missing key.
        if (type.is(type_of(&PyBool_Type)))
          return py::bool_(py::str(text).attr("strip")().attr("lower")().equal(py::str("true")));
        const bool whole = type.is(type_of(&PyLong_Type));
        // Both calls parse text as Python's int() and float() do, so "1.5" for a whole number is
        // an error and gives the fallback.
        PyObject* r = whole ? PyNumber_Long(text.ptr()) : PyNumber_Float(text.ptr());
        if (!r) vmr::rethrow();
        // The call returned a new reference, so it is stolen here; borrowing would leak it.
        py::object number = py::reinterpret_steal<py::object>(r);
        // Out of range counts as a bad value: a whole number must fit 64 bits, a size of the
        // traffic log must be finite and at most 2**30 kilobytes (callers turn it into bytes).
        bool in_range;
        if (whole) {
          int overflow = 0;
          // Sets overflow to 1 or -1 when the number doesn't fit and raises nothing for that, so
          // the flag is the only thing to test.
          PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
          in_range = overflow == 0;
        } else {
          // The unchecked macro is fine because PyNumber_Float has returned a float.
          const double v = PyFloat_AS_DOUBLE(number.ptr());
          // "inf" and "nan" parse without error, hence the isfinite test. The limit is 2**30, so
          // the size in bytes is at most 2**40 and fits a 64-bit integer.
          in_range = std::isfinite(v) && v <= 1073741824.0;
        }
        // A number out of range is replaced, not clamped: a traffic size of 2000000000 reads as
        // 0.0, not as the limit.
        return in_range ? number : fallback;
      },
      [&](py::error_already_set&) { return fallback; });
}

py::object use_development_ami(py::handle self) {
  return raw_dev(self, "use_development_ami", type_of(&PyBool_Type), py::bool_(false));
}
py::object profiler_node_second(py::handle self) {
  return raw_dev(self, "profiler_node_second", type_of(&PyLong_Type), py::int_(0));
}
py::object log_websocket_traffic_kb(py::handle self) {
  return raw_dev(self, "log_websocket_traffic_kb", type_of(&PyFloat_Type), py::float_(0.0));
}
// str(True) is "True", which raw_dev lowers before comparing, so the written value reads back as
// set.
void set_use_development_ami(py::handle self, py::handle value) {
  save_value(self, py::str("development_settings"), py::str("use_development_ami"), py::str(value));
}

// getpass.getuser looks at environment variables such as LOGNAME and USER before the password
// database, so the name follows the environment.
py::object current_username(py::handle) { return getpass_getuser.get()(); }

// A failed read gives "docker". No validation pairs are passed, so the text isn't compared with a
// list of known engines.
py::object container_engine(py::handle self) {
  return read_or(self, "container", "engine", str_type(), py::str("docker"));
}
void set_container_engine(py::handle self, py::str value) {
  save_value(self, py::str("container"), py::str("engine"), value);
}

// --- registration ------------------------------------------------------------------------------

py::object pair(vmr::ClassBuilder& cls, int op, long bound, const char* message) {
  // Builds a Python function around check_body, with (op, bound) as its data, and pairs it with
  // the message. Tuples of these pairs are what the getters hand to typed_get.
  py::object test = cls.function({"check", {{"value"}}, "bool", typed<check_body>(), "Validation test."},
                                 vmr::Binding::function, py::make_tuple(op, bound));
  return py::make_tuple(test, py::str(message));
}

// For whole-number settings of [cloud]. The tuple must keep the order validated_getter unpacks:
// section, key, pairs. No setter is passed.
void sized(vmr::ClassBuilder& cls, const char* name, const char* key, py::tuple pairs, const char* doc) {
  add_property(cls, name, {name, {{"self"}}, "int", typed<validated_getter>(), doc},
               py::make_tuple(py::str("cloud"), py::str(key), pairs));
}

// Getter and setter share one data tuple; the getter uses only section and key, the setter also
// keep_key.
void secret(vmr::ClassBuilder& cls, const char* name, const char* section, const char* key, bool keep_key,
            const char* doc) {
  py::tuple data = py::make_tuple(py::str(section), py::str(key), py::bool_(keep_key));
  vmr::FunctionSpec set{name, {{"self"}, {"value", "str"}}, nullptr, typed<set_secret_setting>(),
                        "Keeps the value in the credential store."};
  add_property(cls, name, {name, {{"self"}}, "Optional[str]", typed<secret_setting>(), doc}, data, &set, data);
}

void with_fallback(vmr::ClassBuilder& cls, const char* name, const char* section, const char* key, py::handle type,
                   py::object fallback, const char* returns, const char* doc, vmr::Body setter = nullptr,
                   const char* value_annotation = nullptr, Check check = Check::none, py::tuple pairs = py::tuple()) {
  // The getter needs all five items in the order fallback_getter unpacks them. The setter gets its
  // own tuple of section and key, which is what text_setter, text_form_setter and real_setter
  // read.
  py::tuple data = py::make_tuple(py::str(section), py::str(key), type, fallback, pairs);
  vmr::FunctionSpec set{name, {{"self"}, {"value", value_annotation, nullptr, check}}, nullptr, setter, doc};
  // Without a setter body the specification built above is left out, so no setter is registered,
  // as with the two cloud waiting flags.
  add_property(cls, name, {name, {{"self"}}, returns, typed<fallback_getter>(), doc}, data,
               setter ? &set : nullptr, py::make_tuple(py::str(section), py::str(key)));
}

}  // namespace

// Group 0 adds the log path and the sized cloud settings; any other number adds the rest. A class
// needs a call for each part to get all members.
void add_setting_members(vmr::ClassBuilder& cls, int group) {
  py::handle int_t = type_of(&PyLong_Type), float_t = type_of(&PyFloat_Type), bool_t = type_of(&PyBool_Type);
  if (group == 0) {
    add_property(cls, "log_path", {"log_path", {{"self"}}, "str", typed<log_path>(), "The path of the log file."},
                 py::none());
    // Together the two pairs allow 1 to 1000. The tuple is shared by the upload and download
    // settings, so changing a bound here changes both.
    py::tuple chunk = py::make_tuple(pair(cls, 0, 0, "Must be > 0"), pair(cls, 1, 1000, "Must be <= 1000"));
    sized(cls, "cloud__upload_chunk_mb", "upload_chunk_mb", chunk, "MiB of a file carried by one upload message.");
    sized(cls, "cloud__download_chunk_mb", "download_chunk_mb", chunk, "MiB of a file carried by one download message.");
    sized(cls, "cloud__default_cpu_node_disk_size", "default_cpu_node_disk_size",
          py::make_tuple(pair(cls, 2, 16, "Must be >= 16"), pair(cls, 1, 100000, "Must be <= 100000")),
          "Default disk size of a new CPU node.");
    sized(cls, "cloud__default_gpu_node_disk_size", "default_gpu_node_disk_size",
          py::make_tuple(pair(cls, 2, 40, "Must be >= 40"), pair(cls, 1, 100000, "Must be <= 100000")),
          "Default disk size of a new GPU node.");
    return;
  }
  // Numbers beyond what the callers' 64-bit integers and reals hold are repaired like any other
  // invalid value.
  py::tuple int64 = py::make_tuple(pair(cls, 2, std::numeric_limits<long>::min(), "Must be >= -9223372036854775808"),
                                   pair(cls, 1, std::numeric_limits<long>::max(), "Must be <= 9223372036854775807"));
  // Operator 3 ignores its bound; the 0 only fills the second place that check_body's data must
  // have.
  py::tuple finite = py::make_tuple(pair(cls, 3, 0, "Must be a finite number"));
  // The fallback of 1440 minutes is one day. The setter stores the number as text, and the 64-bit
  // bounds are applied when it is read.
  with_fallback(cls, "org_config__refresh_interval_in_minutes", "org_config", "refresh_interval", int_t, py::int_(1440),
                "Optional[int]", "Minutes the cached organisation configuration stays valid.",
                typed<text_form_setter>(), "int", Check::none, int64);
  with_fallback(cls, "org_config__hash_value", "org_config", "hash_value", str_type(), py::none(), "Optional[str]",
                "Hash over the last download of the organisation configuration.", typed<text_setter>(), "str",
                Check::text);
  with_fallback(cls, "org_config__last_check_date", "org_config", "last_check_date", float_t, py::none(),
                "Optional[float]", "POSIX time of the last download of the organisation configuration.",
                typed<real_setter>(), "float", Check::real, finite);
  with_fallback(cls, "cloud__always_wait_until_cloud_vendor_ready", "cloud", "always_wait_until_cloud_vendor_ready",
                bool_t, py::bool_(false), "bool", "Always wait until the cloud provider reports ready.");
  with_fallback(cls, "cloud__never_wait_until_cloud_vendor_ready", "cloud", "never_wait_until_cloud_vendor_ready",
                bool_t, py::bool_(false), "bool", "Never wait until the cloud provider reports ready.");
  with_fallback(cls, "container__registry_api_endpoint", "container", "registry_api_endpoint", str_type(),
                py::str("https://api.github.com"), "str",
                "Scheme and host of the REST interface of the registry that publishes the node image.",
                typed<text_setter>(), "str", Check::text);
  secret(cls, "container__registry_read_credential", "container", "registry_read_credential", false,
         "The registry's read credential (the Authorization header value, Base64-encoded), from the credential "
         "store (or a clear value of an older file).");
  {
    // One tuple serves both directions, so the getter and setter derive the same store name from
    // section and key.
    py::tuple data = py::make_tuple(py::str("mlflow"), py::str("db_conn_str"));
    vmr::FunctionSpec set{"mlflow__db_conn_str", {{"self"}, {"value", "str"}}, nullptr, typed<set_conn_text_setting>(),
                          "Sets the tracking store; its password goes to the credential store."};
    add_property(cls, "mlflow__db_conn_str",
                 {"mlflow__db_conn_str", {{"self"}}, "Optional[str]", typed<conn_text_setting>(),
                  "Tracking store of the model-tracking service (its password kept in the credential store)."},
                 data, &set, data);
  }
  with_fallback(cls, "mlflow__artifacts_uri", "mlflow", "artifacts_uri", str_type(), py::none(), "Optional[str]",
                "Artifact store of the model-tracking service.", typed<text_setter>(), "str", Check::text);
  add_property(cls, "proxy_enabled",
               {"proxy_enabled", {{"self"}}, "bool", typed<proxy_enabled>(), "True when a proxy host is set (cached)."},
               py::none());
  {
    // The host has its own setter instead of text_setter because the cached proxy_enabled flag
    // must change with it. That setter names its section and key itself, so no setter data is
    // passed.
    vmr::FunctionSpec set{"network__proxy_host", {{"self"}, {"value", "str"}}, nullptr, typed<set_proxy_host>(),
                          "Sets the proxy host."};
    add_property(cls, "network__proxy_host",
                 {"network__proxy_host", {{"self"}}, "Optional[str]", typed<fallback_getter>(), "The proxy host."},
                 py::make_tuple(py::str("network"), py::str("proxy_host"), str_type(), py::none(), py::tuple()), &set);
  }
  with_fallback(cls, "network__proxy_port", "network", "proxy_port", str_type(), py::none(), "Optional[str]",
                "The proxy port, as text.", typed<text_setter>(), "str", Check::text);
  with_fallback(cls, "network__proxy_user", "network", "proxy_user", str_type(), py::none(), "Optional[str]",
                "The proxy user.", typed<text_setter>(), "str", Check::text);
  secret(cls, "network__proxy_pwd", "network", "proxy_pwd", true,
         "The proxy password, from the credential store (or a clear value of an older file).");
  with_fallback(cls, "network__proxy_custom_ssh", "network", "proxy_custom_ssh", str_type(), py::none(),
                "Optional[str]", "A complete ssh option used instead of the assembled one.", typed<text_setter>(), "str",
                Check::text);
  {
    vmr::FunctionSpec set{"network__disable_ssl_check", {{"self"}, {"value", "bool"}}, nullptr,
                          typed<text_form_setter>(), "Switches certificate verification behind the proxy."};
    // The getter names its setting itself and takes no data, while the shared text_form_setter
    // needs the section and key, given last.
    add_property(cls, "network__disable_ssl_check",
                 {"network__disable_ssl_check", {{"self"}}, "bool", typed<disable_ssl_check>(),
                  "True when certificate verification is switched off behind the proxy (warned on every read)."},
                 py::none(), &set, py::make_tuple(py::str("network"), py::str("disable_ssl_check")));
  }
  with_fallback(cls, "network__aws_custom_vpc", "network", "aws_custom_vpc", str_type(), py::none(), "Optional[str]",
                "The AWS network new nodes are placed in.", typed<text_setter>(), "str", Check::text);
  with_fallback(cls, "network__aws_custom_subnet", "network", "aws_custom_subnet", str_type(), py::none(),
                "Optional[str]", "The subnet of that network.", typed<text_setter>(), "str", Check::text);
  cls.method({"apply_proxy_settings", {{"self"}, {"force_overwrite", nullptr, "False"}}, nullptr,
              typed<apply_proxy_settings>(), "Puts the proxy addresses into the process environment."})
      .method({"_get_proxy_setup", {{"self"}}, "Tuple[Optional[str], Optional[str], Optional[str]]",
               typed<get_proxy_setup>(), "(user part, host, port) of the proxy, or three Nones."})
      .method({"get_proxy_conf_tuple", {{"self"}}, "Tuple[Optional[str], Optional[str]]", typed<proxy_conf_tuple>(),
               "(HTTP proxy address, HTTPS proxy address), or (None, None)."})
      .method({"get_proxy_conf_for_ssh", {{"self"}}, "Optional[str]", typed<proxy_conf_for_ssh>(),
               "The ssh option that routes through the proxy, or None."});
  {
    vmr::FunctionSpec set{"debug_mode", {{"self"}, {"debug", "bool"}}, nullptr, typed<set_debug_mode>(),
                          "Writes DEBUG or INFO into the five logging sections (all or none) and saves."};
    add_property(cls, "debug_mode",
                 {"debug_mode", {{"self"}}, "bool", typed<debug_mode>(), "True when the main logger is set to DEBUG."},
                 py::none(), &set);
  }
  {
    vmr::FunctionSpec set{"development_settings__use_development_ami", {{"self"}, {"value", "bool"}}, nullptr,
                          typed<set_use_development_ami>(), "Sets the development-images switch."};
    add_property(cls, "development_settings__use_development_ami",
                 {"development_settings__use_development_ami", {{"self"}}, "bool", typed<use_development_ami>(),
                  "Launch nodes from the non-public machine images."},
                 py::none(), &set);
  }
  add_property(cls, "development_settings__profiler_node_second",
               {"development_settings__profiler_node_second", {{"self"}}, "int", typed<profiler_node_second>(),
                "Seconds a new node runs its profiler (0: none)."},
               py::none());
  add_property(cls, "development_settings__log_websocket_traffic_kb",
               {"development_settings__log_websocket_traffic_kb", {{"self"}}, "float",
                typed<log_websocket_traffic_kb>(), "Kilobytes of each node message written to the debug log."},
               py::none());
  add_property(cls, "current_username",
               {"current_username", {{"self"}}, "str", typed<current_username>(), "The operating-system login name."},
               py::none());
  // Both names are bound to the same getter and setter, so a value set through one is read through
  // the other.
  for (const char* name : {"container__engine", "cnt_eng"}) {
    vmr::FunctionSpec set{name, {{"self"}, {"value", "str"}}, nullptr, typed<set_container_engine>(),
                          "Sets the container engine command."};
    add_property(cls, name,
                 {name, {{"self"}}, "str", typed<container_engine>(), "The container engine command (docker by default)."},
                 py::none(), &set);
  }
}

}  // namespace basecfg
