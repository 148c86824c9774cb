// TeamsetupCloudManager: reads the organisation configuration and the texts it points to from S3,
// learning where org.conf lies from the organisation-config policy of the user's IAM group.
#include "teamsetup.hpp"
#include "velmoracore/support/cloud/aws_client.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/function.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/state.hpp"
#include "velmoracore/support/interop/typed.hpp"

namespace teamsetup {
namespace {

// Fetches configuration texts from S3 and offers each read in a lenient and a strict form. The
// lenient calls answer None for an object they cannot read, while the strict ones raise
// OrgConfigDownloadError unless absence is confirmed, so a caller can tell "nothing configured"
// from "try again". The address of org.conf comes from a lookup on _iamdesk; for other texts the
// caller passes it. Both forms meet in fetch_resource_text, which splits the address, downloads
// and decodes, and get_resource_text turns its download error into None. Every read uses the
// client made during construction.
constinit vmr::Import aws_cloud_auth{"velmoracore.skyspec", "AWSCloudAuth"};
constinit vmr::Import parse_s3_uri{"velmoracore.util", "ObjectMetaTextUtil.parse_s3_uri"};
constinit vmr::Import client_error{"botocore.exceptions", "ClientError"};

// Answers of S3 that confirm the object is not there (the key, or its whole bucket); every other
// failure may pass and must not count as "no configuration".
constexpr const char* kAbsentCodes[] = {"NoSuchKey", "NoSuchBucket", "NotFound", "404"};

py::object logger_of(py::handle self) { return self.attr("logger"); }

// Turns any value into text, None into "None", so a message can be built even when the address is
// missing.
py::str text_or_none(py::handle v) { return py::str(v); }

void warn_unreadable(py::handle self, py::handle uri) {
  logger_of(self).attr("warning")(py::str("Could not read from uri : ") + text_or_none(uri), py::arg("exc_info") = true);
}

// Follows the layout of botocore errors, response["Error"]["Code"], checking the type at each
// step. Anything of another shape counts as not confirmed, which leads to a raised error rather
// than to a silent None.
bool confirmed_absent(py::error_already_set& e) {
  if (!e.matches(client_error.get())) return false;
  py::object response = vmr::attr_or(e.value(), "response", py::none());
  if (!PyDict_Check(response.ptr())) return false;
  // get answers None for a missing key, and the dictionary test below rejects that without an
  // exception.
  py::object err = response.attr("get")(py::str("Error"));
  if (!PyDict_Check(err.ptr())) return false;
  py::object code = err.attr("get")(py::str("Code"));
  if (!PyUnicode_Check(code.ptr())) return false;
  // Whole codes are compared: "NoSuchKey" confirms absence, while "AccessDenied" matches none and
  // stays a failure that may pass.
  for (const char* c : kAbsentCodes)
    if (vmr::equal(code, py::str(c))) return true;
  return false;
}

bool empty_text(py::handle v) { return v.is_none() || !vmr::truthy(v); }

void cloud_init(py::handle self, py::handle region, py::handle auth) {
  // Looked up at each construction: the application (and tests) may replace the process-wide object.
  self.attr("basecfg") = vmr::live_attr("velmoracore.basecfg", "basecfg_glbl");
  self.attr("logger") = teamsetup_logger();
  self.attr("_region") = region;
  self.attr("_auth") = auth;
  self.attr("_iamdesk") = module_attr("Iamdesk")();
  // Must stay last, because create_s3_client reads basecfg, logger, _region and _auth from the
  // object. Calling it by attribute lets a subclass supply its own client.
  self.attr("_s3_client") = self.attr("_create_s3_client")();
}

py::object create_s3_client(py::handle self) {
  py::object auth = self.attr("_auth");
  // Any other kind of credentials ends construction here with an AssertionError, before a session
  // is made.
  if (!vmr::is_instance(auth, aws_cloud_auth.get())) vmr::raise_none(PyExc_AssertionError);
  py::object session = vmr::live_attr("boto3", "Session")();  // looked up per call so tests can replace it
  // Settings are read each time a client is made; an existing client does not follow later changes
  // to them.
  const vmr::AwsClientSettings settings = vmr::aws_client_settings(self.attr("basecfg"));
  if (!settings.verify)
    logger_of(self).attr("warning")(py::str(
        "Certificate verification of AWS s3 requests is turned off by the setting network__disable_ssl_check"));
  // The key id first: reading it may fill all three keys from the record's named profile.
  py::object key_id = auth.attr("aws_access_key_id");
  py::object secret = auth.attr("aws_secret_access_key");
  // Temporary credentials are refused without their session token.
  py::object token = auth.attr("aws_session_token");
  // The key values are handed over as they are now, so a change in auth afterwards does not reach
  // this client. Passing them explicitly also keeps boto3 from searching its own credential
  // sources when they are set.
  return session.attr("client")(py::str("s3"), py::arg("region_name") = self.attr("_region").attr("name"),
                                py::arg("aws_access_key_id") = key_id, py::arg("aws_secret_access_key") = secret,
                                py::arg("aws_session_token") = token, py::arg("config") = settings.config,
                                py::arg("verify") = py::bool_(settings.verify));
}

[[noreturn]] void raise_download_error(py::handle uri, py::handle cause) {
  py::object err = module_attr("OrgConfigDownloadError")(py::str("Could not download the organisation configuration text from ") +
                                                         text_or_none(uri));
  // PyException_SetCause takes over a reference, so a new one is made and released to it. The
  // traceback then shows the original failure as the cause of the download error.
  PyException_SetCause(err.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
  vmr::raise_object(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err);
}

py::object read_body(py::handle response) {
  // A response without a body gives None, the same answer as an absent object, and no warning is
  // logged.
  if (!response.contains(py::str("Body"))) return py::none();
  py::object body = response[py::str("Body")];
  // Asks for one byte more than allowed: an object of exactly kMaxTextBytes passes, a longer one
  // shows itself by that extra byte, and the rest of it need not be loaded.
  py::object data = body.attr("read")(py::int_(kMaxTextBytes + 1));
  // The data is already in hand, so an error while closing is dropped and does not cost the
  // result.
  vmr::guard_exception([&] { body.attr("close")(); }, [](py::error_already_set&) {});
  if (!PyBytes_Check(data.ptr())) vmr::raise(PyExc_TypeError, "the object body gave %.200s, not bytes", Py_TYPE(data.ptr())->tp_name);
  if (PyBytes_GET_SIZE(data.ptr()) > kMaxTextBytes)
    vmr::raise(PyExc_ValueError, "the object is larger than %lld bytes", kMaxTextBytes);
  // Invalid UTF-8 raises here and reaches the caller as a download error through
  // fetch_resource_text. Line ends stay as stored, unlike in read_text, which turns them into LF.
  PyObject* text = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(data.ptr()), PyBytes_GET_SIZE(data.ptr()), "strict");
  if (!text) vmr::rethrow();
  return py::reinterpret_steal<py::object>(text);
}

// The object's text; None when the address names no object or S3 confirms there is none (both
// logged as the warning when they fail); OrgConfigDownloadError, after the warning, when the read
// failed for any other reason (network, proxy, refused, throttled, content not UTF-8).
py::object fetch_resource_text(py::handle self, py::handle resource_uri) {
  logger_of(self).attr("debug")(py::str("Getting resource text from uri : ") + text_or_none(resource_uri));
  py::object bucket, key;
  // A malformed address is handled apart from the download: it is logged and gives None even in
  // the strict form, since repeating the read would not help.
  bool parsed = vmr::guard_exception(
      [&] {
        py::object pair = parse_s3_uri.get()(resource_uri);
        // The shape is checked before indexing, so an unexpected result is reported like any other
        // bad address.
        if (!PyTuple_Check(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2)
          vmr::raise(PyExc_ValueError, "the S3 address does not split into bucket and key");
        bucket = pair[py::int_(0)];
        key = pair[py::int_(1)];
        return true;
      },
      [&](py::error_already_set&) {
        warn_unreadable(self, resource_uri);
        return false;
      });
  // An address that splits but has an empty bucket or key ends here without a warning and without
  // a request.
  if (!parsed || empty_text(bucket) || empty_text(key)) return py::none();
  // read_body is inside the block too, so an object that is too large or cannot be decoded is
  // treated like a failed request.
  try {
    py::object response = self.attr("_s3_client").attr("get_object")(py::arg("Bucket") = bucket, py::arg("Key") = key);
    return read_body(response);
  } catch (py::error_already_set& e) {
    // Exceptions that is_ordinary_error rejects travel on unchanged and without a warning.
    if (!vmr::is_ordinary_error(e)) throw;
    py::object cause = e.value();
    // exc_info=True takes the exception from the interpreter's own handling state, which a C++
    // catch does not set, so the scope has to be open before the warning is logged.
    vmr::HandlingScope scope(cause);
    warn_unreadable(self, resource_uri);
    // Decided after the warning, so a confirmed absence is logged too, although it is not raised.
    if (confirmed_absent(e)) return py::none();
    raise_download_error(resource_uri, cause);
  }
}

py::object get_resource_text(py::handle self, py::handle resource_uri) {
  try {
    return fetch_resource_text(self, resource_uri);
  } catch (py::error_already_set& e) {
    // Just this class becomes None. Another exception, even another OSError, still reaches the
    // caller.
    if (!e.matches(module_attr("OrgConfigDownloadError"))) throw;
    return py::none();  // logged where it failed
  }
}

// The lookup name selects the lenient or the strict method; both receive the same region and
// credentials.
py::object org_config_uri(py::handle self, const char* lookup) {
  return self.attr("_iamdesk").attr(lookup)(self.attr("_region"), self.attr("_auth"));
}

py::object get_my_org_config_text(py::handle self) {
  py::object uri = org_config_uri(self, "get_user_org_config_resource_uri");
  // No address means no configuration, so S3 is not asked.
  if (empty_text(uri)) return py::none();
  return get_resource_text(self, uri);
}

py::object fetch_my_org_config_text(py::handle self) {
  // The strict lookup: a failed IAM read raises instead of looking like "no configuration".
  py::object uri = org_config_uri(self, "find_user_org_config_resource_uri");
  if (empty_text(uri)) return py::none();
  // The strict lookup goes with the strict read. Using the lenient one for either step would let a
  // passing failure look like an absent configuration.
  return fetch_resource_text(self, uri);
}

py::object get_config_text(py::handle self, py::handle uri) { return get_resource_text(self, uri); }
py::object fetch_config_text(py::handle self, py::handle uri) { return fetch_resource_text(self, uri); }

}  // namespace

void add_cloud(vmr::ModuleContext& ctx) {
  // Derives from OSError, which in Python 3 is the same class as EnvironmentError, so one handler
  // can cover a failed lookup and a failed download.
  vmr::ClassBuilder(ctx, "OrgConfigDownloadError", py::make_tuple(py::handle(PyExc_OSError)))
      .doc("A read of the organisation configuration from S3 failed for a reason that may pass (network, proxy, "
           "refused, throttled, unreadable content); the cached configuration stays in use.")
      .build();

  const vmr::Param self{"self"};
  const vmr::Param uri{"uri", "str"};
  // cloud_init calls _create_s3_client by its Python name, so that entry has to stay registered
  // under this spelling.
  vmr::ClassBuilder(ctx, "TeamsetupCloudManager")
      .doc("Reads the organisation configuration and the configuration texts it points to from S3, through "
           "one client made at construction.")
      .method({"__init__", {self, {"region", "CloudRegionDef"}, {"auth", "CloudAuth"}}, nullptr,
               vmr::typed<cloud_init>(),
               "Takes the core configuration, the logger \"Teamsetup\", the region and credentials, an Iamdesk and "
               "the S3 client."})
      .method({"get_my_org_config_text", {self}, "Optional[str]", vmr::typed<get_my_org_config_text>(),
               "The text of the user's org.conf, or None (no address, or the object could not be read: logged)."})
      .method({"fetch_my_org_config_text", {self}, "Optional[str]", vmr::typed<fetch_my_org_config_text>(),
               "As get_my_org_config_text, but a read that failed for a reason that may pass raises "
               "OrgConfigDownloadError, and a failed IAM lookup EnvironmentError, instead of answering None; "
               "None means there is no configuration."})
      .method({"get_config_text", {self, uri}, "Optional[str]", vmr::typed<get_config_text>(),
               "The text of the object at the S3 address, or None."})
      .method({"fetch_config_text", {self, uri}, "Optional[str]", vmr::typed<fetch_config_text>(),
               "As get_config_text, raising OrgConfigDownloadError for a read that may succeed later."})
      .method({"_get_resource_text", {self, {"resource_uri", "str"}}, "Optional[str]", vmr::typed<get_resource_text>(),
               "The object's text decoded as UTF-8, or None; an unreadable object is logged, never raised."})
      .method({"_fetch_resource_text", {self, {"resource_uri", "str"}}, "Optional[str]",
               vmr::typed<fetch_resource_text>(),
               "The object's text; None when the address names no object or S3 confirms it is absent; "
               "OrgConfigDownloadError for any other failure."})
      .method({"_create_s3_client", {self}, nullptr, vmr::typed<create_s3_client>(),
               "A new S3 client for the region and credentials (session token included), through the configured "
               "proxy."})
      .build();
}

}  // namespace teamsetup
