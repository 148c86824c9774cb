// Temporary AWS credentials obtained with a multi-factor code: the record Stsauth, the service
// interface StsauthService with its AWS form over the SDK's STS client, and StsauthManager.
#include "velmoracore/support/cloud/aws_client.hpp"
#include "velmoracore/support/interop/classes.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/module.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/state.hpp"
#include "velmoracore/support/interop/typed.hpp"

namespace stsauth {
namespace {

using vmr::Check;
using vmr::typed;

constinit vmr::Import abc_meta{"abc", "ABCMeta"};
constinit vmr::Import abc_base{"abc", "ABC"};
constinit vmr::Import datetime_class{"datetime", "datetime"};
constinit vmr::Import utc{"datetime", "timezone.utc"};
constinit vmr::Import log_manager_glbl{"velmoracore.basecfg", "log_manager_glbl"};
constinit vmr::Import op_result{"velmoracore.bedrock", "OPResult"};
constinit vmr::Import bedrock_class{"velmoracore.bedrock", "Bedrock"};
constinit vmr::Import cloud_region_def{"velmoracore.skyspec", "CloudRegionDef"};
constinit vmr::Import aws_cloud_auth{"velmoracore.skyspec", "AWSCloudAuth"};

using vmr::is_instance;

py::object this_class(const char* name) { return vmr::this_module().attr(name); }

// ---- Stsauth -----------------------------------------------------------------------------------

void record_init(py::handle self, py::handle access_key_id, py::handle secret_access_key, py::handle session_token,
                 py::handle expiration) {
  self.attr("access_key_id") = access_key_id;
  self.attr("secret_access_key") = secret_access_key;
  self.attr("session_token") = session_token;
  self.attr("expiration") = expiration;
}

// A naive expiration carries no zone; the service reports UTC, so it is read as UTC rather than
// refused.
bool record_is_valid(py::handle self) {
  py::object expiration = self.attr("expiration");
  py::object zone = py::reinterpret_borrow<py::object>(utc.get());
  if (is_instance(expiration, datetime_class.get()) && expiration.attr("utcoffset")().is_none())
    expiration = expiration.attr("replace")(py::arg("tzinfo") = zone);
  py::object now = datetime_class.get().attr("now")(zone);
  int later = PyObject_RichCompareBool(expiration.ptr(), now.ptr(), Py_GT);
  if (later < 0) vmr::rethrow();
  return later != 0;
}

py::object record_to_cloud_auth(py::handle self) {
  py::object key_id = self.attr("access_key_id");
  py::object secret = self.attr("secret_access_key");
  py::object token = self.attr("session_token");
  return aws_cloud_auth.get()(py::arg("aws_access_key_id") = key_id, py::arg("aws_secret_access_key") = secret,
                              py::arg("aws_session_token") = token);
}

// ---- StsauthService ----------------------------------------------------------------------------

void service_init(py::handle self, py::handle region, py::handle auth) {
  // Checked whatever the interpreter's -O switch: every later call needs the region's name.
  if (region.is_none()) vmr::raise(PyExc_AssertionError, "Region must not be None for StsauthService");
  vmr::check_instance_arg(region, cloud_region_def.get(), "region", false);
  self.attr("region") = region;
  self.attr("auth") = auth;
  self.attr("logger") = log_manager_glbl.get().attr("get_logger")();
}

py::object abstract_get_stsauth(py::handle, py::handle, py::handle, py::handle) { return py::none(); }

// ---- AWSStsauthService -------------------------------------------------------------------------

void aws_init(py::handle self, py::handle region, py::handle auth) {
  service_init(self, region, auth);
  if (!is_instance(auth, aws_cloud_auth.get())) vmr::raise_none(PyExc_AssertionError);
  // Looked up at each construction, so the configuration object in force is the one read.
  self.attr("basecfg") = vmr::live_attr("velmoracore.basecfg", "basecfg_glbl");
  self.attr("client") = self.attr("_get_sts_client")();
}

py::object aws_create_session(py::handle self) {
  py::object auth = self.attr("auth");
  // The SDK's session class is looked up at each call (tests wrap it).
  py::object session_class = vmr::live_attr("boto3", "Session");
  py::object profile = auth.attr("aws_profile");
  if (PyUnicode_Check(profile.ptr()) && PyUnicode_GET_LENGTH(profile.ptr()) > 0)
    return session_class(py::arg("profile_name") = profile);
  py::object key_id = auth.attr("aws_access_key_id");
  py::object secret = auth.attr("aws_secret_access_key");
  py::object token = auth.attr("aws_session_token");
  return session_class(py::arg("aws_access_key_id") = key_id, py::arg("aws_secret_access_key") = secret,
                       py::arg("aws_session_token") = token);
}

py::object aws_get_sts_client(py::handle self) {
  const vmr::AwsClientSettings settings = vmr::aws_client_settings(self.attr("basecfg"));
  py::object config = settings.config;
  const bool verify = settings.verify;
  if (!verify) {
    // The user's own switch, but long-term keys and a one-time code then travel over a channel
    // whose peer is not checked: say so every time.
    self.attr("logger").attr("warning")(
        py::str("Certificate verification is turned off for the STS client (network disable_ssl_check is set "
                "with a proxy); the service's identity is not checked"));
  }
  py::object session = self.attr("_create_session")();
  py::object region_name = self.attr("region").attr("name");
  return session.attr("client")(py::str("sts"), py::arg("region_name") = region_name, py::arg("config") = config,
                                py::arg("verify") = py::bool_(verify));
}

py::object member(py::handle mapping, const char* key) { return py::reinterpret_borrow<py::object>(mapping)[py::str(key)]; }

py::object aws_get_stsauth(py::handle self, py::handle serial, py::handle token_code, py::handle duration_secs) {
  py::object failure_text;
  py::object pair = vmr::guard_exception(
      [&]() -> py::object {
        py::object response = self.attr("client").attr("get_session_token")(
            py::arg("SerialNumber") = serial, py::arg("TokenCode") = token_code,
            py::arg("DurationSeconds") = duration_secs);
        py::object result = op_result.get()(py::arg("success") = true);
        py::object credentials = member(response, "Credentials");
        py::object key_id = member(credentials, "AccessKeyId");
        py::object secret = member(credentials, "SecretAccessKey");
        py::object token = member(credentials, "SessionToken");
        py::object expiration = member(credentials, "Expiration");
        py::object record = this_class("Stsauth")(key_id, secret, token, expiration);
        return py::make_tuple(result, record);
      },
      [&](py::error_already_set& e) -> py::object {
        self.attr("logger").attr("error")(py::str("Couldn't get security token"), py::arg("exc_info") = true);
        failure_text = py::str(e.value());
        return py::object();
      });
  if (pair) return pair;
  py::object result = op_result.get()(py::arg("error") = true, py::arg("msg") = failure_text);
  return py::make_tuple(result, py::none());
}

// ---- StsauthManager ----------------------------------------------------------------------------

py::object manager_token_service(py::handle, py::handle region, py::handle auth) {
  if (is_instance(auth, aws_cloud_auth.get())) return this_class("AWSStsauthService")(region, auth);
  py::str kind = py::str(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(auth.ptr()))));
  vmr::raise(PyExc_NotImplementedError, "Cloud auth type: %U is not supported for StsauthManager", kind.ptr());
}

py::object manager_get_stsauth(py::handle self, py::handle region, py::handle auth, py::handle serial,
                               py::handle token_code) {
  py::object service = self.attr("_get_token_service")(region, auth);
  py::object duration = bedrock_class.get().attr("CLOUD_STSAUTH_VALID_DURATION_SECS");
  return service.attr("get_stsauth")(serial, token_code, duration);
}

const vmr::Param kSerial{"serial", "str", nullptr, Check::text};
const vmr::Param kTokenCode{"token_code", "str", nullptr, Check::text};
const vmr::Param kDuration{"duration_secs", "int"};

}  // namespace
}  // namespace stsauth

VMR_MODULE(stsauth, "Temporary AWS credentials obtained with a multi-factor code.", ctx) {
  using namespace stsauth;
  ctx.scope().add("CloudRegionDef", cloud_region_def.get());
  ctx.scope().add("CloudAuth", py::module_::import("velmoracore.skyspec").attr("CloudAuth"));
  ctx.scope().add("AWSCloudAuth", aws_cloud_auth.get());
  ctx.scope().add("OPResult", op_result.get());
  py::object meta = py::reinterpret_borrow<py::object>(abc_meta.get());

  vmr::ClassBuilder(ctx, "Stsauth")
      .attr("__doc__", py::str("One set of temporary AWS credentials and the instant they stop working."))
      .method({"__init__",
               {{"self"},
                {"access_key_id", "Optional[str]", nullptr, Check::text},
                {"secret_access_key", "Optional[str]", nullptr, Check::text},
                {"session_token", "Optional[str]", nullptr, Check::text},
                {"expiration", "datetime"}},
               nullptr, typed<record_init>(), "Stores the three keys and the expiration as given."})
      .method({"is_valid", {{"self"}}, "bool", typed<record_is_valid>(),
               "Whether the expiration lies strictly after the current time (a time without zone is read as "
               "UTC)."})
      .method({"to_cloud_auth", {{"self"}}, "AWSCloudAuth", typed<record_to_cloud_auth>(),
               "New AWS credentials made of the three keys, with no profile."})
      .build();

  py::object service = vmr::ClassBuilder(ctx, "StsauthService", py::make_tuple(abc_base.get()), meta)
                           .attr("__doc__", py::str("Obtains temporary credentials for one region and one set of "
                                                    "long-term credentials (abstract)."))
                           .method({"__init__", {{"self"}, {"region", "CloudRegionDef"}, {"auth", "CloudAuth"}},
                                    nullptr, typed<service_init>(),
                                    "Stores the region, the credentials and the main logger; the region is required."})
                           .method({"get_stsauth", {{"self"}, kSerial, kTokenCode, kDuration},
                                    "Tuple[OPResult, Optional['Stsauth']]", typed<abstract_get_stsauth>(),
                                    "The result and the new credentials (None unless the result is a success).",
                                    /*abstract=*/true})
                           .build();

  vmr::ClassBuilder(ctx, "AWSStsauthService", py::make_tuple(service), meta)
      .attr("__doc__", py::str("Temporary credentials from AWS STS (GetSessionToken) through the SDK."))
      .method({"__init__", {{"self"}, {"region", "CloudRegionDef"}, {"auth", "AWSCloudAuth"}}, nullptr,
               typed<aws_init>(), "Stores the region and credentials and builds the STS client at once."})
      .method({"_get_sts_client", {{"self"}}, nullptr, typed<aws_get_sts_client>(),
               "A new STS client for the region, through the configured proxy when one is enabled."})
      .method({"_create_session", {{"self"}}, nullptr, typed<aws_create_session>(),
               "A new SDK session: from the profile when one is named, else from the keys."})
      .method({"get_stsauth", {{"self"}, kSerial, kTokenCode, kDuration}, "Tuple[OPResult, Optional['Stsauth']]",
               typed<aws_get_stsauth>(),
               "Asks STS for temporary credentials; a refusal or failure gives an error result, never an "
               "exception."})
      .build();

  vmr::ClassBuilder(ctx, "StsauthManager")
      .attr("__doc__", py::str("Obtains temporary credentials through the service that fits the credentials, "
                               "always for the standard validity."))
      .method({"_get_token_service", {{"self"}, {"region", "CloudRegionDef"}, {"auth", "CloudAuth"}},
               "StsauthService", typed<manager_token_service>(),
               "A new service for the credentials (AWS only; others raise NotImplementedError)."})
      .method({"get_stsauth",
               {{"self"}, {"region", "CloudRegionDef"}, {"auth", "CloudAuth"}, kSerial, kTokenCode},
               "Tuple[OPResult, Optional[Stsauth]]", typed<manager_get_stsauth>(),
               "Temporary credentials valid for Bedrock.CLOUD_STSAUTH_VALID_DURATION_SECS seconds."})
      .build();
}
