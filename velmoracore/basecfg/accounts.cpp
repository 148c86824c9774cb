// Basecfg: cloud account and Kubernetes configurations kept as numbered sections of core.conf,
// their secret fields in the credential store, and the default account and node counter.
#include "basecfg.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/typed.hpp"

namespace basecfg {

namespace {

using vmr::typed;

const char* const kCloudPrefix = "cloud_config_";
const char* const kK8sPrefix = "k8s_config_";

py::list secret_fields(py::handle prefix) {
  py::list fields;
  bool cloud = py::str(prefix).equal(py::str(kCloudPrefix));
  static const char* const cloud_fields[] = {"access_key", "secret_key"};
  static const char* const k8s_fields[] = {"password", "refresh_token", "access_token"};
  if (cloud)
    for (const char* f : cloud_fields) fields.append(py::str(f));
  else
    for (const char* f : k8s_fields) fields.append(py::str(f));
  return fields;
}

py::object default_index(py::handle self) {
  return typed_get(self, py::str("cloud"), py::str("default_config"), reinterpret_cast<PyObject*>(&PyLong_Type),
                   py::tuple());
}

py::str default_section(py::handle self) { return join_text({py::str(kCloudPrefix), default_index(self)}); }

// Compared as host integers: an index of any size names a section or none.
bool negative(py::handle index) { return vmr::compares(index, py::int_(0), Py_LT); }

// Where the secret access key of an entry that left it out (Skycfg.to_conf_dict) waits, keyed by
// its access key id, until the entry is saved in the list.
py::str account_secret_name(py::handle access_key) {
  return join_text({py::str("cloud_account/"), access_key, py::str("/secret_key")});
}

// One section as a dictionary, its secret fields completed from the store.
py::dict read_record(py::handle self, py::handle name, py::handle prefix) {
  py::dict record(self.attr("config")[name]);
  for (py::handle field : secret_fields(prefix)) {
    if (record.contains(field)) continue;
    py::object value = secret_get(self, secret_name(name, field));
    if (!value.is_none()) record[field] = value;
  }
  return record;
}

py::list read_records(py::handle self, py::handle prefix) {
  FileLock lock(self);
  py::list records;
  for (py::handle name : section_names(self, prefix)) records.append(read_record(self, name, prefix));
  return records;
}

py::dict text_record(py::handle record) {
  py::dict out;
  for (auto kv : record.attr("items")()) {
    py::object pair = py::reinterpret_borrow<py::object>(kv);
    out[py::str(pair[py::int_(0)]).attr("lower")()] = py::str(pair[py::int_(1)]);
  }
  return out;
}

// Rewrites one list: secrets into the store first (a refusal changes nothing: items already put
// are put back as they were), then the sections without them, saved once; store items that no
// section uses any more are removed afterwards. For the cloud list the default index keeps
// naming the same account when the sections are renumbered.
void write_records(py::handle self, py::handle prefix, py::handle value) {
  vmr::check_assert(PyList_Check(value.ptr()));
  Transaction changing(self);
  py::list fields = secret_fields(prefix);
  py::list old_names = section_names(self, prefix);
  const bool cloud = py::str(prefix).equal(py::str(kCloudPrefix));

  py::object old_default = py::none();
  Py_ssize_t old_position = -1;
  if (cloud) {
    vmr::guard_exception(
        [&] {
          py::object index = default_index(self);
          py::str name = join_text({py::str(kCloudPrefix), index});
          if (negative(index) || !truthy(self.attr("config").attr("has_section")(name))) return;
          old_default = text_record(read_record(self, name, prefix));
          for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(py::len(old_names)); ++i)
            if (equal(old_names[i], name)) old_position = i;
        },
        [](py::error_already_set&) {});
  }

  py::list stripped, put_names, previous, adopted;
  Py_ssize_t i = 0;
  try {
    auto put = [&](py::str item, py::handle secret_value) {
      previous.append(secret_get(self, item));
      put_names.append(item);
      secret_put(self, item, py::str(secret_value));
    };
    for (py::handle record : value) {
      py::str name = join_text({prefix, py::int_(i++)});
      py::dict keep;
      py::object access_key = py::none();
      bool has_secret_key = false;
      for (auto kv : record.attr("items")()) {
        py::object pair = py::reinterpret_borrow<py::object>(kv);
        py::object key = py::str(pair[py::int_(0)]).attr("lower")();
        if (equal(key, py::str("access_key"))) access_key = py::str(pair[py::int_(1)]);
        if (equal(key, py::str("secret_key"))) has_secret_key = true;
        if (fields.contains(key))
          put(secret_name(name, key), pair[py::int_(1)]);
        else
          keep[pair[py::int_(0)]] = pair[py::int_(1)];
      }
      if (cloud && !has_secret_key && !access_key.is_none()) {
        py::str waiting = account_secret_name(access_key);
        py::object secret_key = secret_get(self, waiting);
        if (!secret_key.is_none()) {
          put(secret_name(name, py::str("secret_key")), secret_key);
          adopted.append(waiting);
        }
      }
      stripped.append(keep);
    }
  } catch (py::error_already_set&) {
    for (Py_ssize_t k = 0; k < static_cast<Py_ssize_t>(py::len(previous)); ++k) {
      py::object old = previous[k];
      vmr::guard_exception(
          [&] {
            if (old.is_none())
              secret_remove(self, put_names[k]);
            else
              secret_put(self, put_names[k], old);
          },
          [](py::error_already_set&) {});
    }
    throw;
  }

  replace_sections(self, prefix, stripped);
  if (!old_default.is_none()) {
    Py_ssize_t found = -1;
    Py_ssize_t n = static_cast<Py_ssize_t>(py::len(value));
    if (old_position >= 0 && old_position < n && equal(text_record(value[py::int_(old_position)]), old_default))
      found = old_position;
    for (Py_ssize_t k = 0; found < 0 && k < n; ++k)
      if (equal(text_record(value[py::int_(k)]), old_default)) found = k;
    if (found >= 0) self.attr("config")[py::str("cloud")][py::str("default_config")] = py::str(py::int_(found));
  }
  save(self);

  py::list new_names = section_names(self, prefix);
  for (py::handle name : old_names)
    if (!new_names.contains(name))
      for (py::handle field : fields) secret_remove(self, secret_name(name, field));
  i = 0;
  for (py::handle record : value) {
    py::str name = join_text({prefix, py::int_(i++)});
    py::dict keys = text_record(record);
    for (py::handle field : fields)
      if (!keys.contains(field) && !put_names.contains(secret_name(name, field))) secret_remove(self, secret_name(name, field));
  }
  for (py::handle waiting : adopted) secret_remove(self, waiting);
}

// --- bodies ---------------------------------------------------------------------------------------

py::object get_default_config_index(py::handle self) { return default_index(self); }

void set_default_config_index(py::handle self, py::handle value) {
  Transaction changing(self);
  self.attr("config")[py::str("cloud")][py::str("default_config")] = py::str(value);
  self.attr("validation_error") = py::str("");
  default_index(self);
  save(self);
}

py::object cloud_config_list(py::handle self) { return read_records(self, py::str(kCloudPrefix)); }
void set_cloud_config_list(py::handle self, py::handle value) { write_records(self, py::str(kCloudPrefix), value); }

py::object k8s_class() { return module_name("K8sConfig"); }

py::object k8s_config_list(py::handle self) {
  py::list dicts = read_records(self, py::str(kK8sPrefix));
  return module_name("data_class_list_from_dict_list")(dicts, k8s_class());
}

void set_k8s_config_list(py::handle self, py::handle k8s_config_list) {
  py::object dicts = module_name("data_class_list_to_dict_list")(k8s_config_list);
  write_records(self, py::str(kK8sPrefix), dicts);
}

void append_k8s_config(py::handle self, py::handle k8s_config) {
  Transaction changing(self);
  py::list current = py::list(k8s_config_list(self));
  current.append(k8s_config);
  set_k8s_config_list(self, current);
}

py::object cloud_config_region(py::handle self) {
  return vmr::guard_exception(
      [&]() -> py::object {
        return typed_get(self, default_section(self), py::str("cloud_region"),
                         reinterpret_cast<PyObject*>(&PyUnicode_Type), py::tuple());
      },
      [](py::error_already_set&) -> py::object { return py::none(); });
}

void write_default_key(py::handle self, const char* key, py::str value) {
  Transaction changing(self);
  py::str name = default_section(self);
  py::object config = self.attr("config");
  if (!truthy(config.attr("has_section")(name))) return;
  config.attr("set")(name, key, value);
  save(self);
}

void set_cloud_config_region(py::handle self, py::str region_name) { write_default_key(self, "cloud_region", region_name); }

void set_instance_profile_name(py::handle self, py::str instance_profile_name) {
  write_default_key(self, "instance_profile_name", instance_profile_name);
}

py::object cloud_default_config(py::handle self) {
  FileLock lock(self);
  py::object index = default_index(self);
  py::str name = join_text({py::str(kCloudPrefix), index});
  if (negative(index) || !truthy(self.attr("config").attr("has_section")(name))) return py::none();
  return read_record(self, name, py::str(kCloudPrefix));
}

// An entry is exactly a dict (None and subclasses refused), as the declared type says; refused
// before the file is touched.
void check_entry(py::handle skycfg_dict) {
  if (!PyDict_CheckExact(skycfg_dict.ptr()))
    vmr::raise(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", "skycfg_dict",
               "dict", Py_TYPE(skycfg_dict.ptr())->tp_name);
}

void add_cloud_config(py::handle self, py::handle skycfg_dict) {
  check_entry(skycfg_dict);
  Transaction changing(self);
  py::list current = cloud_config_list(self);
  current.append(skycfg_dict);
  set_cloud_config_list(self, current);
}

void add_cloud_config_as_default(py::handle self, py::handle skycfg_dict) {
  check_entry(skycfg_dict);
  Transaction changing(self);
  add_cloud_config(self, skycfg_dict);
  set_default_config_index(self, py::int_(py::len(cloud_config_list(self)) - 1));
}

// A node number is a count that other programs keep as a 64-bit integer.
void check_node_number(py::handle value, const char* where) {
  static const long long kMax = 9223372036854775807LL;
  if (!vmr::compares(value, py::int_(0), Py_LT) && !vmr::compares(value, py::int_(kMax), Py_GT)) return;
  vmr::raise(PyExc_ValueError, "[cloud] latest_node_number %s %R, out of range (0 to %lld)", where, value.ptr(), kMax);
}

void set_latest_node_number(py::handle self, py::handle value) {
  vmr::check_assert(PyLong_Check(value.ptr()));
  check_node_number(value, "cannot be set to");
  Transaction changing(self);
  self.attr("config")[py::str("cloud")][py::str("latest_node_number")] = py::str(value);
  save(self);
}

py::object latest_node_number(py::handle self) {
  FileLock lock(self);
  py::object n = vmr::guard_exception(
      [&]() -> py::object {
        return typed_get(self, py::str("cloud"), py::str("latest_node_number"),
                         reinterpret_cast<PyObject*>(&PyLong_Type), py::tuple());
      },
      [&](py::error_already_set&) -> py::object {
        set_latest_node_number(self, py::int_(0));
        return py::int_(0);
      });
  // Refused rather than reset: numbers of nodes that exist would be handed out again.
  check_node_number(n, "in core.conf is");
  return n;
}

void increment_latest_node_number(py::handle self) {
  Transaction changing(self);
  py::object n = latest_node_number(self);
  set_latest_node_number(self, n + py::int_(1));
}

void put_account_secret(py::handle self, py::str access_key, py::str secret_key) {
  secret_put(self, account_secret_name(access_key), secret_key);
}

py::object get_account_secret(py::handle self, py::str access_key) {
  return secret_get(self, account_secret_name(access_key));
}

}  // namespace

void add_account_members(vmr::ClassBuilder& cls) {
  vmr::FunctionSpec set_index{"cloud__default_config_index", {{"self"}, {"value"}}, nullptr,
                              typed<set_default_config_index>(), "Sets the section number of the default account."};
  add_property(cls, "cloud__default_config_index",
               {"cloud__default_config_index", {{"self"}}, "Optional[int]", typed<get_default_config_index>(),
                "Section number of the default cloud account configuration."},
               py::none(), &set_index);
  vmr::FunctionSpec set_list{"cloud_config_list", {{"self"}, {"value", "List[dict]"}}, nullptr,
                             typed<set_cloud_config_list>(), "Rewrites every cloud account section."};
  add_property(cls, "cloud_config_list",
               {"cloud_config_list", {{"self"}}, "List[dict]", typed<cloud_config_list>(),
                "The cloud account configurations in file order, secrets completed from the store."},
               py::none(), &set_list);
  vmr::FunctionSpec set_k8s{"k8s_config_list", {{"self"}, {"k8s_config_list", "List[K8sConfig]"}}, nullptr,
                            typed<set_k8s_config_list>(), "Rewrites every Kubernetes section."};
  add_property(cls, "k8s_config_list",
               {"k8s_config_list", {{"self"}}, "List[K8sConfig]", typed<k8s_config_list>(),
                "The Kubernetes connections in file order."},
               py::none(), &set_k8s);
  cls.method({"append_k8s_config", {{"self"}, {"k8s_config", "K8sConfig"}}, nullptr, typed<append_k8s_config>(),
              "Adds a Kubernetes connection at the end of the list."});
  vmr::FunctionSpec set_region{"cloud_config_region", {{"self"}, {"region_name", "str"}}, nullptr,
                               typed<set_cloud_config_region>(), "Sets the region of the default account."};
  add_property(cls, "cloud_config_region",
               {"cloud_config_region", {{"self"}}, "Optional[str]", typed<cloud_config_region>(),
                "The region of the default account, or None."},
               py::none(), &set_region);
  cls.method({"set_default_cloud_config_instance_profile_name",
              {{"self"}, {"instance_profile_name", "str"}},
              nullptr,
              typed<set_instance_profile_name>(),
              "Sets the instance profile of the default account."});
  add_property(cls, "cloud_default_config",
               {"cloud_default_config", {{"self"}}, "Optional[dict]", typed<cloud_default_config>(),
                "The default cloud account configuration, or None."});
  cls.method({"add_cloud_config", {{"self"}, {"skycfg_dict", "dict"}}, nullptr, typed<add_cloud_config>(),
              "Adds a cloud account configuration at the end of the list."})
      .method({"add_cloud_config_as_default", {{"self"}, {"skycfg_dict", "dict"}}, nullptr,
               typed<add_cloud_config_as_default>(), "Adds a cloud account configuration and makes it the default."});
  vmr::FunctionSpec set_latest{"cloud_latest_node_number", {{"self"}, {"value", "int"}}, nullptr,
                               typed<set_latest_node_number>(), "Sets the latest node number."};
  add_property(cls, "cloud_latest_node_number",
               {"cloud_latest_node_number", {{"self"}}, "int", typed<latest_node_number>(),
                "The latest node number (0 when none was stored)."},
               py::none(), &set_latest);
  cls.method({"increment_cloud_latest_node_number", {{"self"}}, nullptr, typed<increment_latest_node_number>(),
              "Adds one to the latest node number."})
      .method({"_put_account_secret", {{"self"}, {"access_key", "str"}, {"secret_key", "str"}}, nullptr,
               typed<put_account_secret>(),
               "Keeps the secret access key of an entry that leaves it out, by its access key id, until the entry "
               "is added to the account list."})
      .method({"_get_account_secret", {{"self"}, {"access_key", "str"}}, "Optional[str]", typed<get_account_secret>(),
               "The secret access key kept for an access key id, or None."});
}

}  // namespace basecfg
