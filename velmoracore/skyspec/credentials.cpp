// Launch settings (CloudInstanceConfig) and the credentials CloudAuth, LocalCloudAuth and
// AWSCloudAuth with their factory.
#include "skyspec.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/logging.hpp"
#include "velmoracore/support/interop/state.hpp"
#include "velmoracore/support/interop/typed.hpp"
#include "velmoracore/support/process/child_end.hpp"

namespace skyspec {
namespace {

using vmr::Check;

constinit vmr::Import abc_meta{"abc", "ABCMeta"};
constinit vmr::Import abc_base{"abc", "ABC"};
constinit vmr::Import uuid4{"uuid", "uuid4"};
constinit vmr::Import thread_class{"threading", "Thread"};
constinit vmr::Import pipe{"subprocess", "PIPE"};
constinit vmr::Import stdout_merge{"subprocess", "STDOUT"};
constinit vmr::Import preferred_encoding{"locale", "getpreferredencoding"};
constinit vmr::Import sso_exception{"velmoracore.bedrock", "SSOException"};
constinit vmr::Import credentials_class{"botocore.credentials", "Credentials"};
constinit vmr::Import sso_token_load_error{"botocore.exceptions", "SSOTokenLoadError"};
constinit vmr::Import unauthorized_sso_token_error{"botocore.exceptions", "UnauthorizedSSOTokenError"};

// ---- CloudInstanceConfig ---------------------------------------------------------------------

void config_init(py::handle self, py::handle disk_size, py::handle launch_instance_settings, py::handle key_pair_name,
                 py::handle instance_template, py::handle name, py::handle instance_profile_name) {
  self.attr("uuid") = py::str(uuid4.get()());
  self.attr("disk_size") = disk_size;
  self.attr("launch_instance_settings") = launch_instance_settings;
  self.attr("key_pair_name") = key_pair_name;
  self.attr("instance_template") = instance_template;
  self.attr("name") = name;
  self.attr("instance_profile_name") = instance_profile_name;
}

py::object config_safe_profile(py::handle self) {
  py::object name = self.attr("instance_profile_name");
  return name.is_none() ? py::str("") : name;
}

// ---- CloudAuth and LocalCloudAuth --------------------------------------------------------------

py::object abstract_body(py::handle) { return py::none(); }

void local_init(py::handle self) { self.attr("cloud") = py::str("local"); }

py::object local_to_dict(py::handle self) {
  py::dict d;
  d["cloud"] = self.attr("cloud");
  return d;
}

py::object local_str(py::handle) { return py::str("Local Cloud Auth - none needed"); }

void local_get_ready(py::handle) {}

bool local_is_ready(py::handle) { return true; }

// ---- AWSCloudAuth ----------------------------------------------------------------------------

void aws_init(py::handle self, py::handle key_id, py::handle secret, py::handle token, py::handle profile) {
  self.attr("cloud") = py::str("AWS");
  self.attr("aws_profile") = profile;
  self.attr("_aws_access_key_id") = key_id;
  self.attr("_aws_secret_access_key") = secret;
  self.attr("_aws_session_token") = token;
}

bool aws_needs_populating(py::handle self) { return !py::object(self.attr("aws_profile")).is_none(); }

void aws_populate(py::handle self) {
  if (!vmr::truthy(self.attr("_needs_populating_access_key")())) return;
  // The SDK is loaded on the first profile read and looked up at each call (tests replace it).
  py::object session = vmr::live_attr("boto3", "Session")(py::arg("profile_name") = self.attr("aws_profile"));
  try {
    py::object credentials = session.attr("get_credentials")();
    int is_credentials = PyObject_IsInstance(credentials.ptr(), credentials_class.ptr());
    if (is_credentials < 0) vmr::rethrow();
    if (!is_credentials) vmr::raise_none(PyExc_AssertionError);
    self.attr("_aws_access_key_id") = credentials.attr("access_key");
    self.attr("_aws_secret_access_key") = credentials.attr("secret_key");
    self.attr("_aws_session_token") = credentials.attr("token");
  } catch (py::error_already_set& e) {
    if (e.matches(sso_token_load_error.get()) || e.matches(unauthorized_sso_token_error.get())) {
      PyObject* sso = PyObject_CallOneArg(sso_exception.ptr(), e.value().ptr());
      if (!sso) vmr::rethrow();
      py::object error = py::reinterpret_steal<py::object>(sso);
      PyException_SetCause(error.ptr(), Py_NewRef(e.value().ptr()));
      vmr::raise_object(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error);
    }
    throw;
  }
}

void aws_get_ready(py::handle self) { self.attr("_populate_keys_from_profile")(); }

bool aws_is_ready(py::handle self) {
  return !py::object(self.attr("_aws_access_key_id")).is_none() &&
         !py::object(self.attr("_aws_secret_access_key")).is_none();
}

py::object filled_key(py::handle self, const char* field) {
  if (py::object(self.attr(field)).is_none()) self.attr("_populate_keys_from_profile")();
  return self.attr(field);
}

py::object aws_key_id(py::handle self) { return filled_key(self, "_aws_access_key_id"); }
py::object aws_secret(py::handle self) { return filled_key(self, "_aws_secret_access_key"); }
py::object aws_token(py::handle self) { return self.attr("_aws_session_token"); }

py::object aws_to_dict(py::handle self) {
  py::dict d;
  d["cloud"] = self.attr("cloud");
  d["aws_access_key_id"] = self.attr("aws_access_key_id");
  d["aws_secret_access_key"] = self.attr("aws_secret_access_key");
  d["aws_session_token"] = self.attr("aws_session_token");
  d["aws_profile"] = self.attr("aws_profile");
  return d;
}

py::object masked(py::handle secret) { return secret.is_none() ? py::str("None") : py::str("********"); }

py::object aws_str(py::handle self) {
  py::object key_id = self.attr("aws_access_key_id");
  py::object secret = self.attr("aws_secret_access_key");
  py::object token = self.attr("aws_session_token");
  return py::str("aws_access_key_id: {} - aws_secret_access_key: {} - aws_session_token : {} - aws_profile: {}")
      .format(key_id, masked(secret), masked(token), self.attr("aws_profile"));
}

py::object sso_login_timeout() {
  // Read at each login from the module, so a test can shorten the wait.
  return vmr::this_module().attr("__sso_login_timeout_secs__");
}

// The program's output as text, whatever bytes it wrote.
py::str output_text(py::handle raw) {
  if (raw.is_none()) return py::str("");
  return py::str(raw.attr("decode")(preferred_encoding.get()(false), "replace"));
}

// Runs "aws sso login --profile <profile>" (no shell) and waits for it; a login that cannot be
// started, ends with a non-zero status or passes the time-out is logged as an error and raised
// as SSOException carrying the program's output. At the time-out the program is stopped with
// everything it started. The
// login is over when the program ends, even while a child of its own (the browser it opened)
// still holds its output.
void aws_sso_login_sync(py::handle self) {
  py::object profile = self.attr("aws_profile");
  py::list argv;
  for (const char* word : {"aws", "sso", "login", "--profile"}) argv.append(py::str(word));
  argv.append(profile);
  py::object child;
  try {
    py::dict pipes;
    pipes["stdout"] = pipe.get();
    pipes["stderr"] = stdout_merge.get();
    child = vmr::start_child(argv, pipes);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    py::str text = py::str("The single sign-on login for profile {} could not be started: {}").format(profile, e.value());
    vmr::report("error", text, py::none());
    vmr::raise_object(sso_exception.ptr(), text);
  }
  py::object timeout = sso_login_timeout();
  const vmr::ChildEnd end = vmr::await_child(child, timeout);
  py::str output = output_text(end.out);
  if (end.timed_out) {
    py::str text = py::str("The single sign-on login for profile {} did not end within {} seconds and was stopped. "
                           "Output: {}")
                       .format(profile, timeout, output);
    vmr::report("error", text, py::none());
    vmr::raise_object(sso_exception.ptr(), text);
  }
  py::object status = child.attr("returncode");
  if (!py::object(status).equal(py::int_(0))) {
    py::str text = py::str("The single sign-on login for profile {} failed with exit status {}. Output: {}")
                       .format(profile, status, output);
    vmr::report("error", text, py::none());
    vmr::raise_object(sso_exception.ptr(), text);
  }
}

// The background form: the login runs on a daemon thread (a login left waiting never holds the
// process open); its failures are logged by the foreground form and end the thread quietly.
py::object sso_login_in_background(py::handle self) {
  vmr::guard_exception([&] { self.attr("_start_sso_login_process_sync")(); }, [](py::error_already_set&) {});
  return py::none();
}

void aws_start_sso_login(py::handle self) {
  if (py::object(self.attr("aws_profile")).is_none()) return;
  py::object target = vmr::this_module().attr("__sso_login_in_background__");
  py::object thread = thread_class.get()(py::arg("target") = target, py::arg("args") = py::make_tuple(self),
                                         py::arg("daemon") = true);
  thread.attr("start")();
}

// ---- CloudAuthFactory ------------------------------------------------------------------------

py::object item(py::handle d, const char* key) {
  PyObject* v = PyObject_GetItem(d.ptr(), py::str(key).ptr());
  if (!v) vmr::rethrow();
  return py::reinterpret_steal<py::object>(v);
}

py::object auth_from_dict(py::handle d) {
  vmr::check_dict_arg(d, "d");
  py::str cloud = py::str(item(d, "cloud"));
  if (py::object(cloud.attr("upper")()).equal(py::str("AWS"))) {
    py::object key_id = item(d, "aws_access_key_id");
    py::object secret = item(d, "aws_secret_access_key");
    py::object token = item(d, "aws_session_token");
    py::object profile = item(d, "aws_profile");
    return module_class("AWSCloudAuth")(py::arg("aws_access_key_id") = key_id, py::arg("aws_secret_access_key") = secret,
                                        py::arg("aws_session_token") = token, py::arg("aws_profile") = profile);
  }
  if (py::object(cloud.attr("lower")()).equal(py::str("local"))) return module_class("LocalCloudAuth")();
  vmr::raise(PyExc_SystemError, "Unknown cloud %U", cloud.ptr());
}

vmr::FunctionSpec self_only(const char* name, const char* returns, vmr::Body body, const char* doc,
                            bool abstract = false) {
  return {name, {{"self"}}, returns, body, doc, abstract};
}

}  // namespace

void build_credentials(vmr::ModuleContext& ctx) {
  vmr::ClassBuilder(ctx, "CloudInstanceConfig")
      .attr("__doc__", py::str("The settings for launching one worker node."))
      .method({"__init__",
               {{"self"},
                {"disk_size", "int"},
                {"launch_instance_settings", "Optional[dict]", "None"},
                {"key_pair_name", "Optional[str]", "None"},
                {"instance_template", "Optional['InstanceTemplate']", "None"},
                {"name", "Optional[str]", "None"},
                {"instance_profile_name", "Optional[str]", "None"}},
               nullptr, vmr::typed<config_init>(), "Stores the settings with a new random identity."})
      .method(self_only("get_safe_instance_profile_name", "str", vmr::typed<config_safe_profile>(),
                        "The instance profile name, or the empty text when there is none."))
      .build();

  py::object meta = py::reinterpret_borrow<py::object>(abc_meta.get());
  vmr::ClassBuilder(ctx, "CloudAuth", py::make_tuple(abc_base.get()), meta)
      .attr("__doc__", py::str("The credentials cloud operations are made with (abstract)."))
      .method(self_only("to_dict", "dict", vmr::typed<abstract_body>(), "The credentials in their dictionary form.", true))
      .method(self_only("get_ready", nullptr, vmr::typed<abstract_body>(), "Makes the credentials ready for use.", true))
      .property("is_ready", self_only("is_ready", "bool", vmr::typed<abstract_body>(),
                                      "Whether the credentials can be used as they stand.", true))
      .build();

  py::object cloud_auth = module_class("CloudAuth");
  vmr::ClassBuilder(ctx, "LocalCloudAuth", py::make_tuple(cloud_auth), meta)
      .attr("__doc__", py::str("The credentials of the local container cloud, which needs none."))
      .method(self_only("__init__", nullptr, vmr::typed<local_init>(), "Sets the cloud to \"local\"."))
      .method(self_only("to_dict", "dict", vmr::typed<local_to_dict>(), "The dictionary holding only the cloud."))
      .method(self_only("__str__", "str", vmr::typed<local_str>(), "\"Local Cloud Auth - none needed\"."))
      .method(self_only("get_ready", nullptr, vmr::typed<local_get_ready>(), "Nothing to do."))
      .property("is_ready", self_only("is_ready", "bool", vmr::typed<local_is_ready>(), "Always true."))
      .build();

  vmr::ClassBuilder(ctx, "AWSCloudAuth", py::make_tuple(cloud_auth), meta)
      .attr("__doc__", py::str("AWS credentials: keys given directly, or read from a named AWS profile."))
      .method({"__init__",
               {{"self"},
                {"aws_access_key_id", "Optional[str]", "None"},
                {"aws_secret_access_key", "Optional[str]", "None"},
                {"aws_session_token", "Optional[str]", "None"},
                {"aws_profile", "Optional[str]", "None"}},
               nullptr, vmr::typed<aws_init>(), "Stores the keys and the profile name unchecked."})
      .method(self_only("get_ready", nullptr, vmr::typed<aws_get_ready>(),
                        "Reads the keys of the named profile again (nothing without a profile)."))
      .property("is_ready", self_only("is_ready", "bool", vmr::typed<aws_is_ready>(),
                                      "Whether a key id and a secret access key are both stored."))
      .property("aws_access_key_id", self_only("aws_access_key_id", "Optional[str]", vmr::typed<aws_key_id>(),
                                               "The key id, read from the profile when none is stored."))
      .property("aws_secret_access_key",
                self_only("aws_secret_access_key", "Optional[str]", vmr::typed<aws_secret>(),
                          "The secret access key, read from the profile when none is stored."))
      .property("aws_session_token", self_only("aws_session_token", "Optional[str]", vmr::typed<aws_token>(),
                                               "The stored session token."))
      .method(self_only("to_dict", "dict", vmr::typed<aws_to_dict>(),
                        "The dictionary form of the cloud, the three keys and the profile (keys in clear: it is "
                        "handed to scripts)."))
      .method(self_only("__str__", "str", vmr::typed<aws_str>(),
                        "One line naming the key id and profile; the secret key and token masked."))
      .method(self_only("_populate_keys_from_profile", nullptr, vmr::typed<aws_populate>(),
                        "Fills the three keys from the named profile; SSOException when its login is missing."))
      .method(self_only("_needs_populating_access_key", "bool", vmr::typed<aws_needs_populating>(),
                        "Whether a profile is named."))
      .method(self_only("start_sso_login_process", nullptr, vmr::typed<aws_start_sso_login>(),
                        "Starts the profile's single sign-on login on a background thread and returns at once."))
      .method(self_only("_start_sso_login_process_sync", nullptr, vmr::typed<aws_sso_login_sync>(),
                        "Runs the profile's single sign-on login and waits for it; SSOException when it fails."))
      .build();

  vmr::ClassBuilder(ctx, "CloudAuthFactory")
      .attr("__doc__", py::str("Rebuilds credentials of either kind from their dictionary form."))
      .static_method({"from_dict", {{"d", "dict"}}, "Union[AWSCloudAuth, LocalCloudAuth]",
                      vmr::typed<auth_from_dict>(), "AWSCloudAuth or LocalCloudAuth by the dictionary's cloud."})
      .build();

  // Module-private pieces of the login: its time-out (seconds) and the background thread's body.
  ctx.module().attr("__sso_login_timeout_secs__") = py::int_(120);
  ctx.module().attr("__sso_login_in_background__") = vmr::make_function(
      {"__sso_login_in_background__", {{"auth"}}, nullptr, vmr::typed<sso_login_in_background>(),
       "Runs a single sign-on login; its failure was already logged."},
      vmr::Binding::function, ctx.name(), "", ctx.scope());
}

}  // namespace skyspec
