// Skycfg: one saved cloud account configuration, its credentials and region record, its identity
// and its configuration entry.
#include <iterator>
#include <string_view>

#include "skycfg.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/state.hpp"
#include "velmoracore/support/interop/typed.hpp"

namespace skycfg {

bool non_empty_text(py::handle value) {
  return PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) > 0;
}

py::object skycfg_class() { return vmr::this_module().attr("Skycfg"); }

py::object account_store() { return vmr::live_attr("velmoracore.basecfg", "basecfg_glbl"); }

py::tuple full_identity(py::handle skycfg) {
  py::tuple key(std::size(kEntryKeys));
  Py_ssize_t i = 0;
  for (const EntryKey& k : kEntryKeys) key[i++] = skycfg.attr(k.field);
  return key;
}

namespace {

using vmr::Check;
using vmr::typed;

void set_cloud_region(py::handle self) {
  py::object name = self.attr("cloud_region_name");
  if (name.is_none()) return;
  // The credentials and the region are AWS ones whatever the cloud field says.
  self.attr("cloud_region_def") = cloud_regions.get().attr("find")(py::str("AWS"), name);
}

void init(py::handle self, py::handle cloud, py::handle profile, py::handle account_id, py::handle user_name,
          py::handle access_key, py::handle secret_key, py::handle cloud_region_name, py::handle instance_profile_name,
          py::handle mfa_device) {
  self.attr("cloud") = cloud;
  self.attr("profile") = profile;
  self.attr("account_id") = account_id;
  self.attr("user_name") = user_name;
  self.attr("access_key") = access_key;
  self.attr("secret_key") = secret_key;
  self.attr("instance_profile_name") = instance_profile_name;
  self.attr("mfa_device") = mfa_device;
  self.attr("cloud_auth") = py::none();
  self.attr("cloud_region_name") = cloud_region_name;
  self.attr("cloud_region_def") = py::none();
  set_cloud_region(self);
  if (non_empty_text(profile)) {
    self.attr("cloud_auth") = aws_cloud_auth.get()(py::arg("aws_profile") = profile);
  } else if (!access_key.is_none() && !secret_key.is_none()) {
    self.attr("cloud_auth") =
        aws_cloud_auth.get()(py::arg("aws_access_key_id") = access_key, py::arg("aws_secret_access_key") = secret_key);
  } else {
    vmr::raise(PyExc_OSError, "AWS local profile or VMR profile is not valid");
  }
}

bool is_ready(py::handle self) { return vmr::truthy(self.attr("cloud_auth").attr("is_ready")); }

// The secret access key never stands in the entry: it goes to the credential store, keyed by the
// access key id, where basecfg's account list takes it from when the entry is added (and the
// manager when an entry is read back). Without an access key id there is nothing to key it by.
py::object to_conf_dict(py::handle self) {
  py::dict entry;
  for (const EntryKey& k : kEntryKeys) {
    py::object value = self.attr(k.field);
    if (value.is_none()) continue;
    if (PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) == 0) continue;
    if (std::string_view(k.key) == "secret_key") {
      py::object access_key = self.attr("access_key");
      if (non_empty_text(access_key)) account_store().attr("_put_account_secret")(access_key, value);
      continue;
    }
    entry[py::str(k.key)] = value;
  }
  return entry;
}

py::tuple identity(py::handle self) {
  return py::make_tuple(self.attr("cloud"), self.attr("cloud_region_name"), self.attr("profile"),
                        self.attr("account_id"), self.attr("user_name"));
}

py::object key(py::handle self) { return identity(self); }

py::object hash(py::handle self) {
  Py_hash_t h = PyObject_Hash(identity(self).ptr());
  if (h == -1 && PyErr_Occurred()) vmr::rethrow();
  return py::int_(static_cast<long long>(h));
}

// A foreign object is not refused: the host then tries its own comparison and falls back to
// identity, so `cfg == None` is False and `cfg in [None, cfg]` works.
py::object eq(py::handle self, py::handle other) {
  if (!is_instance(other, skycfg_class())) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
  py::tuple mine = identity(self);
  py::tuple theirs = identity(other);
  return py::bool_(vmr::equal(mine, theirs));
}

}  // namespace

void build_skycfg(vmr::ModuleContext& ctx) {
  auto text = [](const char* name) { return vmr::Param{name, "Optional[str]", "None", Check::text}; };
  vmr::ClassBuilder(ctx, "Skycfg")
      .attr("__doc__", py::str("One saved cloud account configuration: cloud, region, AWS profile or key pair, "
                               "account id, IAM user, instance profile and multi-factor device, with its credentials "
                               "and region record."))
      .method({"__init__",
               {{"self"},
                text("cloud"),
                text("profile"),
                text("account_id"),
                text("user_name"),
                text("access_key"),
                text("secret_key"),
                text("cloud_region_name"),
                text("instance_profile_name"),
                text("mfa_device")},
               nullptr, typed<init>(),
               "Stores the fields, finds the region record and builds the credentials (a profile wins over the "
               "keys; neither is an EnvironmentError)."})
      .property("is_ready", {"is_ready", {{"self"}}, "bool", typed<is_ready>(),
                             "Whether the credentials hold both a key id and a secret access key."})
      .method({"set_skycfg_cloud_region", {{"self"}}, nullptr, typed<set_cloud_region>(),
               "Sets the region record from the region name (AWS regions)."})
      .method({"to_conf_dict", {{"self"}}, "dict", typed<to_conf_dict>(),
               "The configuration entry: every non-empty field under its key, except the secret access key, which "
               "goes to the credential store (keyed by the access key id)."})
      .method({"_Skycfg__key", {{"self"}}, "tuple", typed<key>(),
               "The identity key: cloud, region name, profile, account id and user name."})
      .method({"__hash__", {{"self"}}, "int", typed<hash>(), "The hash of the identity key."})
      .method({"__eq__", {{"self"}, {"other"}}, "bool", typed<eq>(),
               "Equal when the identity keys are equal; NotImplemented for an object that is no Skycfg."})
      .build();
}

}  // namespace skycfg
