// Secret settings (the proxy password, the keys of cloud accounts, Kubernetes passwords and
// tokens) live in the platform's credential store through `keyring`. Where no usable store
// exists (headless machines), they go to an owner-only file beside the settings file, the way
// command-line cloud tools keep credentials, and one warning per process says so. A secret never
// goes into core.conf and never into a log record or an error text.
#include "basecfg.hpp"
#include "velmoracore/support/interop/ops.hpp"

namespace basecfg {

namespace {

constinit vmr::Import keyring_mod{"keyring", nullptr, vmr::Need::optional};
bool g_fallback_warned = false;

const char* const kCloudSecrets[] = {"access_key", "secret_key"};
const char* const kK8sSecrets[] = {"password", "refresh_token", "access_token"};

bool starts_with(py::handle text, const char* prefix) { return truthy(text.attr("startswith")(prefix)); }

bool equals(py::handle text, const char* word) { return equal(text, py::str(word)); }

// The keyring backend when one that can keep secrets is configured; an empty object otherwise.
// Asked at each use, so a backend set later (keyring.set_keyring) takes effect.
py::object usable_keyring() {
  py::handle keyring = keyring_mod.get_optional();
  if (!keyring) return py::object();
  return vmr::guard_exception(
      [&]() -> py::object {
        py::object backend = keyring.attr("get_keyring")();
        py::object fail = py::module_::import("keyring.backends.fail").attr("Keyring");
        if (py::isinstance(backend, fail)) return py::object();
        if (vmr::has_attr(backend, "backends") && py::len(backend.attr("backends")) == 0) return py::object();
        return backend;
      },
      [](py::error_already_set&) { return py::object(); });
}

py::str service(py::handle self) { return join_text({py::str("velmoracore:"), entry_of(self).path}); }

py::str fallback_path(py::handle self) {
  py::object dir = os_path.get().attr("dirname")(entry_of(self).path);
  return path_join({dir, py::str("credentials")});
}

py::dict read_fallback(py::handle self) {
  py::str path = fallback_path(self);
  if (!path_exists(path)) return py::dict();
  std::string data = read_bytes(utf8(path));
  // The reader's own errors keep the text they failed on (the secrets): ours names the file only.
  py::object parsed = vmr::guard_exception(
      [&]() -> py::object {
        PyObject* text = PyUnicode_DecodeUTF8(data.data(), static_cast<Py_ssize_t>(data.size()), "strict");
        if (!text) vmr::rethrow();
        return json_mod.get().attr("loads")(py::reinterpret_steal<py::object>(text));
      },
      [](py::error_already_set&) -> py::object { return py::none(); });
  if (!PyDict_Check(parsed.ptr())) vmr::raise(PyExc_ValueError, "credential file %U is damaged", path.ptr());
  return parsed;
}

void write_fallback(py::handle self, py::dict all) {
  std::string text = utf8(json_mod.get().attr("dumps")(all, py::arg("indent") = 1));
  write_private_file(utf8(fallback_path(self)), text);
}

void warn_fallback_once(py::handle self) {
  if (g_fallback_warned) return;
  g_fallback_warned = true;
  log(self.attr("logger"), "warning",
      join_text({py::str("No usable credential store found; secret settings are kept in the owner-only file "),
                 fallback_path(self)}));
}

py::dict fallback_items(py::dict all, py::handle service_name, bool create) {
  PyObject* items = PyDict_GetItemWithError(all.ptr(), service_name.ptr());
  if (items && PyDict_Check(items)) return py::reinterpret_borrow<py::dict>(items);
  if (!items && PyErr_Occurred()) vmr::rethrow();
  py::dict fresh;
  if (create) all[service_name] = fresh;
  return fresh;
}

py::str type_name(py::handle exc) {
  return py::str(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()))).attr("__name__"));
}

}  // namespace

py::str secret_name(py::handle section, py::handle key) { return join_text({section, py::str("/"), key}); }

bool is_secret_key(py::handle section, py::handle key) {
  if (equals(section, "network")) return equals(key, "proxy_pwd");
  if (equals(section, "container")) return equals(key, "registry_read_credential");
  if (starts_with(section, "cloud_config_")) {
    for (const char* k : kCloudSecrets)
      if (equals(key, k)) return true;
    return false;
  }
  if (starts_with(section, "k8s_config_")) {
    for (const char* k : kK8sSecrets)
      if (equals(key, k)) return true;
  }
  return false;
}

bool is_conn_text_key(py::handle section, py::handle key) {
  return equals(section, "mlflow") && equals(key, "db_conn_str");
}

bool holds_secret(py::handle section, py::handle key) {
  return is_secret_key(section, key) || is_conn_text_key(section, key);
}

namespace {

// The user part of a connection text as URLs have it: after "://", a user name without ":", "/"
// or "@", then ":" and the password, which ends at "@" (a "/", "?" or "#" first: no password).
// Where the password starts (just after that ":"), or npos when the text has no such user part.
size_t password_slot(const std::string& t) {
  const size_t scheme = t.find("://");
  if (scheme == std::string::npos) return std::string::npos;
  const size_t colon = t.find_first_of(":/@", scheme + 3);
  if (colon == std::string::npos || t[colon] != ':') return std::string::npos;
  return colon + 1;
}

}  // namespace

std::optional<std::pair<py::str, py::str>> split_conn_password(py::handle text) {
  if (!PyUnicode_Check(text.ptr())) return std::nullopt;
  const std::string t = utf8(text);
  const size_t slot = password_slot(t);
  if (slot == std::string::npos) return std::nullopt;
  const size_t at = t.find_first_of("@/?#", slot);
  if (at == std::string::npos || t[at] != '@' || at == slot) return std::nullopt;
  return std::make_pair(py::str(t.substr(0, slot) + t.substr(at)), py::str(t.substr(slot, at - slot)));
}

py::object join_conn_password(py::handle self, py::handle section, py::handle key, py::handle text) {
  if (!PyUnicode_Check(text.ptr())) return py::reinterpret_borrow<py::object>(text);
  const std::string t = utf8(text);
  const size_t slot = password_slot(t);
  // Only an empty password slot ("user:@") takes the stored one; a clear password stands.
  if (slot == std::string::npos || slot >= t.size() || t[slot] != '@') return py::reinterpret_borrow<py::object>(text);
  py::object password = secret_get(self, secret_name(section, key));
  if (password.is_none()) return py::reinterpret_borrow<py::object>(text);
  return join_text({py::str(t.substr(0, slot)), password, py::str(t.substr(slot))});
}

py::object secret_get(py::handle self, py::handle name) {
  FileLock lock(self);
  if (py::object backend = usable_keyring()) {
    py::object found = vmr::guard_exception(
        [&]() -> py::object { return backend.attr("get_password")(service(self), name); },
        [&](py::error_already_set& e) -> py::object {
          log(self.attr("logger"), "warning",
              join_text({py::str("Could not read "), name, py::str(" from the credential store ("), type_name(e.value()),
                         py::str(")")}));
          return py::none();
        });
    if (!found.is_none()) return found;
  }
  py::dict items = fallback_items(read_fallback(self), service(self), false);
  PyObject* v = PyDict_GetItemWithError(items.ptr(), name.ptr());
  if (!v) {
    if (PyErr_Occurred()) vmr::rethrow();
    return py::none();
  }
  return py::reinterpret_borrow<py::object>(v);
}

void secret_put(py::handle self, py::handle name, py::handle value) {
  FileLock lock(self);
  if (py::object backend = usable_keyring()) {
    py::object refused = vmr::guard_exception(
        [&]() -> py::object {
          backend.attr("set_password")(service(self), name, value);
          return py::none();
        },
        [&](py::error_already_set& e) -> py::object { return type_name(e.value()); });
    if (refused.is_none()) return;
    // Raised outside the handler, so the store's own exception (its message may quote what it
    // was given) is not chained to ours.
    py::str text = join_text({py::str("The credential store refused to keep the secret setting "), name, py::str(" ("),
                              refused, py::str("); the settings are unchanged")});
    vmr::raise_object(PyExc_RuntimeError, text);
  }
  warn_fallback_once(self);
  ProcessLock others(fallback_path(self));
  py::dict all = read_fallback(self);
  fallback_items(all, service(self), true)[name] = value;
  write_fallback(self, all);
}

bool secret_try_put(py::handle self, py::handle name, py::handle value) {
  return vmr::guard_exception(
      [&] {
        secret_put(self, name, value);
        return true;
      },
      [&](py::error_already_set&) {
        log(self.attr("logger"), "warning",
            join_text({py::str("The secret setting "), name,
                       py::str(" could not be moved into the credential store and stays where it was")}));
        return false;
      });
}

void secret_remove(py::handle self, py::handle name) {
  FileLock lock(self);
  if (py::object backend = usable_keyring()) {
    vmr::guard_exception(
        [&] {
          if (!backend.attr("get_password")(service(self), name).is_none())
            backend.attr("delete_password")(service(self), name);
        },
        [&](py::error_already_set& e) {
          log(self.attr("logger"), "warning",
              join_text({py::str("Could not remove "), name, py::str(" from the credential store ("),
                         type_name(e.value()), py::str(")")}));
        });
  }
  if (!path_exists(fallback_path(self))) return;
  ProcessLock others(fallback_path(self));
  py::dict all = read_fallback(self);
  py::dict items = fallback_items(all, service(self), false);
  if (!items.contains(name)) return;
  PyDict_DelItem(items.ptr(), name.ptr());
  write_fallback(self, all);
}

}  // namespace basecfg
