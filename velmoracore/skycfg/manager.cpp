// SkycfgManager: the saved cloud account configurations of core.conf as shared Skycfg objects,
// the default one made ready at start-up (with the single sign-on question), and the temporary
// credentials kept per multi-factor device.
#include "skycfg.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/state.hpp"
#include "velmoracore/support/interop/typed.hpp"

namespace skycfg {
namespace {

using vmr::Check;
using vmr::typed;

// Turns configuration entries into Skycfg objects and makes the default one's credentials ready.
// An entry is first built into a new object, which is then exchanged for an equal one from the
// manager's cache if there is one. Construction and verify both take the default entry along this
// path and then ask its cloud_auth to get ready; a missing single sign-on login leads to a
// question to the caller, or to a warning when there is nobody to ask. The cache and the temporary
// credentials live in dictionaries on the Python instance, which must exist before start-up runs.
const char* const kCloudPrefix = "cloud_config_";
const char* const kSsoQuestion = "You need to login to use SSO.\n Would you like to open browser and login with SSO?";

// A missing key and a stored None look the same to the caller, while an error during the look-up
// is raised. The mapping must be a real dict, which the callers check before they build from an
// entry.
py::object get_item_or_none(py::handle mapping, const char* key) {
  PyObject* value = PyDict_GetItemWithError(mapping.ptr(), py::str(key).ptr());
  if (!value) {
    if (PyErr_Occurred()) vmr::rethrow();
    return py::none();
  }
  return py::reinterpret_borrow<py::object>(value);
}

// How an entry is named in a report: its section when known, else the account and user it names
// (never its keys).
py::str entry_name(py::handle entry, py::handle section) {
  if (!section.is_none()) return py::str("cloud account {}").format(section);
  // Absent names appear as None in the text, because the look-up does not fail on a missing key.
  return py::str("the cloud account of user {} in account {}")
      .format(get_item_or_none(entry, "user_name"), get_item_or_none(entry, "account_id"));
}

// Builds a new Skycfg from an entry. basecfg has already completed the secrets of the entries it
// keeps; an entry naming an access key id whose secret is nowhere is reported by name rather
// than built without it.
py::object build_from_entry(py::handle entry, py::handle section) {
  // Every field in kEntryKeys receives a value, None when the entry lacks the key, so the
  // constructor is given the same set of arguments each time. The table must keep the fields
  // profile, access_key and secret_key, which are read back just below.
  py::dict values;
  for (const EntryKey& k : kEntryKeys) values[py::str(k.field)] = get_item_or_none(entry, k.key);
  py::object profile = values["profile"];
  py::object access_key = values["access_key"];
  py::object secret_key = values["secret_key"];
  // An entry as to_conf_dict gives it, not yet added to the account list: its secret waits in the
  // store under its access key id.
  if (secret_key.is_none() && non_empty_text(access_key)) {
    // The secret found is written back into `values`, because the constructor is called with that
    // dictionary and not with the local variables.
    secret_key = account_store().attr("_get_account_secret")(access_key);
    values["secret_key"] = secret_key;
  }
  // Only an entry that depends on its access key is refused. With a profile named, a missing
  // secret is accepted; with neither profile nor access key id, the entry also passes and Skycfg
  // is built from the remaining fields; with a key id alone and no secret, an OSError names the
  // entry.
  if (!non_empty_text(profile) && !access_key.is_none() && secret_key.is_none()) {
    py::str text = py::str("AWS local profile or VMR profile is not valid: the secret access key of {} cannot be found "
                           "in the credential store")
                       .format(entry_name(entry, section));
    vmr::raise_object(PyExc_OSError, text);
  }
  PyObject* made = PyObject_Call(skycfg_class().ptr(), py::tuple().ptr(), values.ptr());
  if (!made) vmr::rethrow();
  return py::reinterpret_steal<py::object>(made);
}

// Leaves out the cache, so two calls with the same entry give two separate objects. It needs no
// manager instance, unlike from_conf_dict.
py::object from_conf_dict_static(py::handle config_dict) {
  vmr::check_dict_arg(config_dict, "config_dict");
  if (config_dict.is_none()) return py::none();
  return build_from_entry(config_dict, py::none());
}

// Shared objects are told apart by every field of the entry, keys included: an account whose keys
// or instance profile changed in core.conf is a new object with the new values.
py::object get_cached_instance(py::handle self, py::handle skycfg) {
  vmr::check_instance_arg(skycfg, skycfg_class(), "skycfg", false);
  py::object cache = self.attr("_skycfg_cache");
  // The key is computed from a finished object, so the caller builds one even when an equal one is
  // already cached; the new object is then not used. The key is not computed again if a cached
  // object changes later.
  py::tuple key = full_identity(skycfg);
  PyObject* found = PyDict_GetItemWithError(cache.ptr(), key.ptr());
  if (found) return py::reinterpret_borrow<py::object>(found);
  if (PyErr_Occurred()) vmr::rethrow();
  // The first object stored for a key stays the shared one. Changed keys in an entry add a second
  // object beside the old one, and code that still holds the old object keeps its old values.
  if (PyDict_SetItem(cache.ptr(), key.ptr(), skycfg.ptr()) < 0) vmr::rethrow();
  return py::reinterpret_borrow<py::object>(skycfg);
}

// The section serves only to name the entry in an error and is not passed on to the cache, so two
// sections with identical fields share one object.
py::object shared_from_entry(py::handle self, py::handle entry, py::handle section) {
  py::object made = build_from_entry(entry, section);
  return get_cached_instance(self, made);
}

py::object from_conf_dict(py::handle self, py::handle config_dict) {
  vmr::check_dict_arg(config_dict, "config_dict");
  if (config_dict.is_none()) return py::none();
  return shared_from_entry(self, config_dict, py::none());
}

// The caller's answer is judged by its truth value, so an interaction that returns None counts as
// a no.
bool yes_no_question(py::handle self, py::handle msg) {
  py::object interaction = self.attr("_sdk_interaction");
  // Nobody to ask means no: a login is never started on nobody's say.
  if (interaction.is_none()) return false;
  return vmr::truthy(interaction.attr("yes_no_question")(msg));
}

// Does nothing for None or for an authentication object that is not the AWS kind, as only that
// kind is asked to start the login.
void start_sso_login_action(py::handle skycfg) {
  vmr::check_instance_arg(skycfg, skycfg_class(), "skycfg");
  if (skycfg.is_none()) return;
  py::object auth = skycfg.attr("cloud_auth");
  if (!is_instance(auth, aws_cloud_auth.get())) return;
  auth.attr("start_sso_login_process")();
}

// Only the single sign-on exception is handled here; any other failure of get_ready reaches the
// caller. On the normal path the function returns straight after get_ready, without asking or
// logging anything.
void startup_with(py::handle self, py::handle skycfg) {
  vmr::check_instance_arg(skycfg, skycfg_class(), "skycfg", false);
  py::object auth = skycfg.attr("cloud_auth");
  py::object failure;
  try {
    auth.attr("get_ready")();
    return;
  } catch (py::error_already_set& e) {
    if (!e.matches(sso_exception.get())) throw;
    // Keeping the exception value lets the warning, the question and the login run after the catch
    // block has ended, with the reason still at hand for the message.
    failure = e.value();
  }
  py::object logger = self.attr("logger");
  // yes_no_question would also answer no without an interaction, but that would be logged only as
  // a cancelled login. Testing it here first gives a warning with the profile and the reason
  // instead.
  if (py::object(self.attr("_sdk_interaction")).is_none()) {
    logger.attr("warning")(py::str("The cloud account on profile {} needs a single sign-on login ({}); with nobody to "
                                   "ask, no login was started. Log in with the AWS command-line program, then verify.")
                               .format(skycfg.attr("profile"), failure));
    return;
  }
  if (yes_no_question(self, py::str(kSsoQuestion))) {
    logger.attr("debug")(py::str("SSO Login accepted"));
    // Credentials are not requested again after the login has been started. For the default
    // configuration, a later verify call does that.
    start_sso_login_action(skycfg);
  } else {
    logger.attr("debug")(py::str("SSO Login Cancelled"));
  }
}

// Turns any Python error in reading or building the default entry into a logged warning and None,
// so a broken entry does not stop the manager from being constructed. Errors raised later, in
// startup_with, are outside this guard.
py::object get_default_skycfg(py::handle self) {
  return vmr::guard_exception(
      [&]() -> py::object {
        py::object basecfg = self.attr("basecfg");
        py::object entry = basecfg.attr("cloud_default_config");
        if (entry.is_none()) return py::none();
        vmr::check_dict_arg(entry, "config_dict");
        // The name is put together from the prefix and the index, so index 2 gives cloud_config_2.
        // It is used only if the entry has to be named in an error.
        py::str section(py::str(kCloudPrefix) + py::str(basecfg.attr("cloud__default_config_index")));
        return shared_from_entry(self, entry, section);
      },
      [&](py::error_already_set&) -> py::object {
        self.attr("logger").attr("warning")(py::str("Could not get default cloud conf"), py::arg("exc_info") = true);
        return py::none();
      });
}

// Without a default configuration, or with one that has no cloud_auth, there is nothing to make
// ready and the call ends quietly.
void startup(py::handle self) {
  py::object skycfg = get_default_skycfg(self);
  if (skycfg.is_none() || py::object(skycfg.attr("cloud_auth")).is_none()) return;
  startup_with(self, skycfg);
}

// Reads the default entry afresh. If its fields are unchanged, the cached object is found and made
// ready again; if they have changed, a new object takes its place as the default.
void verify(py::handle self) { startup(self); }

py::object get_cloud_config_list(py::handle self) {
  py::object basecfg = self.attr("basecfg");
  py::object entries = basecfg.attr("cloud_config_list");
  if (entries.is_none()) return py::none();
  // The sections the list was read from, in file order, to name an entry that cannot be built.
  py::list sections;
  for (py::handle name : py::list(basecfg.attr("config").attr("sections")()))
    if (vmr::truthy(name.attr("startswith")(kCloudPrefix))) sections.append(name);
  py::list entry_list(entries);
  // Sections and entries are matched by position, which holds only when both lists have the same
  // length. With 3 sections but 2 entries no section name is used, and an error names the user and
  // account instead.
  const bool named = py::len(sections) == py::len(entry_list);
  py::list result;
  Py_ssize_t i = 0;
  for (py::handle entry : entry_list) {
    vmr::check_dict_arg(entry, "config_dict");
    py::object section = named ? py::object(sections[i]) : py::object(py::none());
    // An entry of None keeps its place as None, so positions in the result match those in the
    // configuration list. An entry that cannot be built raises and ends the whole call, with no
    // partial list.
    result.append(entry.is_none() ? py::object(py::none()) : shared_from_entry(self, entry, section));
    ++i;
  }
  return result;
}

// The single sign-on question can come up inside this call. The object is returned even when the
// login was declined or could not be offered, so having it does not prove that its credentials are
// ready.
py::object from_profile(py::handle self, py::handle profile) {
  py::object skycfg = skycfg_class()(py::arg("profile") = profile);
  startup_with(self, skycfg);
  return skycfg;
}

// The dictionary holds one set of credentials per device, so saving again under the same device
// name overwrites the earlier one. The type is checked before anything is stored.
void save_stsauth(py::handle self, py::handle mfa_device, py::handle stsauth) {
  vmr::check_instance_arg(stsauth, stsauth_class.get(), "stsauth", false);
  py::object stsauths = self.attr("_stsauths");
  if (PyDict_SetItem(stsauths.ptr(), mfa_device.ptr(), stsauth.ptr()) < 0) vmr::rethrow();
}

void init(py::handle self, py::handle sdk_interaction_arg) {
  vmr::check_instance_arg(sdk_interaction_arg, sdk_interaction.get(), "sdk_interaction");
  // Looked up at each construction, so the configuration object in force is the one read.
  self.attr("basecfg") = vmr::live_attr("velmoracore.basecfg", "basecfg_glbl");
  self.attr("_sdk_interaction") = sdk_interaction_arg;
  self.attr("logger") = log_manager_glbl.get().attr("get_logger")();
  self.attr("_stsauths") = py::dict();
  self.attr("_skycfg_cache") = py::dict();
  // Has to come last: start-up reads the configuration, the logger, the interaction and the cache
  // set above. A failure other than a missing login comes out of the constructor from here.
  startup(self);
}

}  // namespace

// The two Param values are shared by the methods that take a configuration or an entry, so a
// change to one alters all those signatures together. from_conf_dict and _from_conf_dict differ in
// that the first returns a shared object and the second a new one.
void build_manager(vmr::ModuleContext& ctx) {
  const vmr::Param skycfg{"skycfg", "Skycfg"};
  const vmr::Param entry{"config_dict", "Optional[dict]"};
  vmr::ClassBuilder(ctx, "SkycfgManager")
      .attr("__doc__", py::str("The saved cloud account configurations of core.conf as shared objects, the default "
                               "one made ready at start-up, and temporary credentials per multi-factor device."))
      .method({"__init__",
               {{"self"}, {"sdk_interaction", "Optional[SdkInteraction]", "None"}},
               nullptr, typed<init>(), "Sets the fields, then makes the default configuration ready."})
      .method({"_yes_no_question", {{"self"}, {"msg", "str", nullptr, Check::text}}, "bool", typed<yes_no_question>(),
               "The caller's answer to a yes/no question; no when there is nobody to ask."})
      .method({"verify", {{"self"}}, nullptr, typed<verify>(), "Makes the default configuration ready again."})
      .method({"_startup", {{"self"}}, nullptr, typed<startup>(), "Makes the default configuration ready."})
      .method({"_startup_with", {{"self"}, skycfg}, nullptr, typed<startup_with>(),
               "Fills the configuration's credentials; a missing single sign-on login is offered to the caller "
               "(without a caller it is reported and skipped)."})
      .method({"_get_cached_instance", {{"self"}, skycfg}, "Skycfg", typed<get_cached_instance>(),
               "The shared object with the same fields, the given one when there is none yet."})
      .method({"from_conf_dict", {{"self"}, entry}, "Optional[Skycfg]", typed<from_conf_dict>(),
               "The shared configuration for a configuration entry; None for None."})
      .method({"from_profile", {{"self"}, {"profile", "str", nullptr, Check::text}}, "Skycfg", typed<from_profile>(),
               "A new configuration on an AWS profile, its credentials made ready (not shared)."})
      .method({"save_stsauth",
               {{"self"}, {"mfa_device", "str", nullptr, Check::text}, {"stsauth", "Stsauth"}},
               nullptr, typed<save_stsauth>(),
               "Keeps temporary credentials for a multi-factor device, in memory, replacing earlier ones."})
      .static_method({"_start_sso_login_action", {{"skycfg", "Optional[Skycfg]"}}, nullptr,
                      typed<start_sso_login_action>(),
                      "Starts the single sign-on login of the configuration's AWS credentials in the background."})
      .method({"get_default_skycfg", {{"self"}}, "Optional[Skycfg]", typed<get_default_skycfg>(),
               "The default configuration of core.conf, or None (a failure is logged as a warning)."})
      .method({"get_cloud_config_list", {{"self"}}, "Optional[List[Skycfg]]", typed<get_cloud_config_list>(),
               "Every saved configuration in file order, as shared objects."})
      .static_method({"_from_conf_dict", {entry}, "Optional[Skycfg]", typed<from_conf_dict_static>(),
                      "A new configuration from a configuration entry; None for None."})
      .build();
}

}  // namespace skycfg
