// Iamdesk: the users and access of the AWS account. An administrator onboards a person as an IAM
// user in one of the system's two groups and issues access keys; a caller learns whom a set of
// credentials belongs to, makes sure their own EC2 role and instance profile exist, and finds the
// address of the organisation configuration through the policy attached to their group.
#include "velmoracore/support/cloud/aws_client.hpp"
#include "velmoracore/support/interop/classes.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/module.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/state.hpp"
#include "velmoracore/support/interop/typed.hpp"

namespace iamdesk {
namespace {

using vmr::Check;

// constinit forces constant initialisation, so loading the library imports no Python module; that
// can happen only once .get() is called. Names that must stay replaceable at run time go through
// vmr::live_attr instead, as boto3's Session does in create_session.
constinit vmr::Import abc_meta{"abc", "ABCMeta"};
constinit vmr::Import get_logger{"logging", "getLogger"};
constinit vmr::Import json_dumps{"json", "dumps"};
constinit vmr::Import re_findall{"re", "findall"};
constinit vmr::Import basecfg_glbl{"velmoracore.basecfg", "basecfg_glbl"};
constinit vmr::Import op_result{"velmoracore.bedrock", "OPResult"};
constinit vmr::Import error_codes{"velmoracore.bedrock", "OPResultErrorCode"};
constinit vmr::Import aws_cloud_auth{"velmoracore.skyspec", "AWSCloudAuth"};
constinit vmr::Import client_error{"botocore.exceptions", "ClientError"};
constinit vmr::Import sso_load_error{"botocore.exceptions", "SSOTokenLoadError"};
constinit vmr::Import sso_unauth_error{"botocore.exceptions", "UnauthorizedSSOTokenError"};

// These two names tie the code to groups that already stand in an account. has_group and
// org_config_uri compare against exactly these texts, so with a changed value existing members
// would count as belonging to neither group, and the next onboarding would create a second group
// beside the old one.
constexpr const char* kUserGroup = "velmora-user-group";
constexpr const char* kAdminGroup = "velmora-admin-group";
// Matched by policy name in group_policy_uri. Onboarding attaches only the default policies, not
// this one, so until it is attached to the group the address lookup ends in None.
constexpr const char* kConfigPolicy = "velmora-org-config-policy";
// my_instance_profile fills the braces with the IAM user name: user "ann" gives
// "velmora-ec2-role-ann". The one name serves both the role and the instance profile.
constexpr const char* kProfileFormat = "velmora-ec2-role-{}";
// The account field of these ARNs is "aws", which marks policies that AWS itself manages; they
// need not be created in the account before being attached. The class publishes them as attributes
// and the code reads them through self.
constexpr const char* kEc2Arn = "arn:aws:iam::aws:policy/AmazonEC2FullAccess";
constexpr const char* kS3Arn = "arn:aws:iam::aws:policy/AmazonS3FullAccess";
constexpr const char* kIamArn = "arn:aws:iam::aws:policy/IAMFullAccess";
constexpr const char* kGenericError = "An error occurred. Please check your credentials and try again";
// IAM allows this many access keys per user.
constexpr Py_ssize_t kMaxAccessKeys = 2;

// PyObject_IsInstance answers -1 with a Python error set when the check itself fails. That has to
// be raised before the comparison with 0, because -1 would otherwise count as "yes".
bool is_instance(py::handle v, py::handle cls) {
  int r = PyObject_IsInstance(v.ptr(), cls.ptr());
  if (r < 0) vmr::rethrow();
  return r != 0;
}

// `level` is the name of the logger method to call, such as "debug" or "warning". With
// `with_trace`, logging takes the traceback from the exception currently being handled, which is
// why the callers that ask for it run inside a vmr::HandlingScope.
void log(py::handle self, const char* level, py::handle text, bool with_trace = false) {
  py::object logger = self.attr("logger");
  if (with_trace) logger.attr(level)(text, py::arg("exc_info") = true);
  else logger.attr(level)(text);
}

// Python equality, with -1 for a comparison that raised; as in is_instance, the error must go out
// before the result is read as a truth value. Identical objects count as equal without their own
// comparison being asked.
bool same(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) vmr::rethrow();
  return r != 0;
}

// Works like Python's str(), so a None in a log line or message comes out as "None" instead of
// raising.
py::str text_of(py::handle v) { return py::str(v); }

// Builds a new dict on each call, so a caller may put it into a request without sharing it with
// another one. Users, roles and instance profiles made here carry this tag.
py::object name_tag() {
  py::dict tag;
  tag["Key"] = py::str("Name");
  tag["Value"] = py::str("velmora");
  return tag;
}

// Every page of a listing: accounts may hold more groups, policies or keys than one page.
py::list all_items(py::handle client, const char* op, const char* key, py::dict kwargs) {
  py::list items;
  // The paginator asks for the next page as the loop advances, so the requests are sent during
  // iteration and their errors surface there. `kwargs` becomes the keyword arguments of the
  // listing; an empty dict lists without a filter.
  py::object pages = client.attr("get_paginator")(py::str(op)).attr("paginate")(**kwargs);
  for (py::handle page : pages) {
    for (py::handle item : page[py::str(key)]) items.append(item);
  }
  // Reached only when each page was read. A failure on a later page raises and drops the items
  // gathered so far; groups_for_user keeps its own loop because it wants to return them.
  return items;
}

// boto3 generates the service's exception classes on the client, so there is no module to import
// this one from. It is read from the manager's own client, the same one that made the failing
// call.
py::object no_such_entity(py::handle self) { return self.attr("iam_client").attr("exceptions").attr("NoSuchEntityException"); }

// ---- CloudUser ---------------------------------------------------------------------------------

void user_init(py::handle self, py::handle username, py::handle account_id) {
  self.attr("username") = username;
  self.attr("account_id") = account_id;
}

// For user "ann" in account 123456789012 the text is "User - username: ann , account_id:
// 123456789012". An unknown account is shown as "None".
py::object user_str(py::handle self) {
  return py::str("User - username: ") + text_of(self.attr("username")) + py::str(" , account_id: ") +
         text_of(self.attr("account_id"));
}

// ---- IAMManager --------------------------------------------------------------------------------

void manager_init(py::handle self, py::handle region, py::handle auth) {
  self.attr("region") = region;
  self.attr("auth") = auth;
  // Named after the class of the instance, not the class that defines the method, so a manager
  // made by get_manager logs as "AWSIAMManager".
  self.attr("logger") = get_logger.get()(py::type::handle_of(self).attr("__name__"));
}

// Shared body of the methods on IAMManager: it ignores its arguments and returns None. It is the
// real behaviour only for attach_policy_to_instance_profile, the one operation there that is not
// declared abstract.
py::object base_noop(const vmr::Args&) { return py::none(); }

// ---- AWSIAMManager: sessions and clients -------------------------------------------------------

py::object create_session(py::handle self) {
  py::object auth = self.attr("auth");
  py::object session_cls = vmr::live_attr("boto3", "Session");  // looked up per call so tests can replace it
  // A named profile takes precedence over explicit keys. None, an empty text or a value that is
  // not text counts as "no profile" and falls through to the keys.
  py::object profile = auth.attr("aws_profile");
  if (PyUnicode_Check(profile.ptr()) && PyUnicode_GET_LENGTH(profile.ptr()) > 0)
    return session_cls(py::arg("profile_name") = profile);
  // The session token belongs to temporary credentials; a long-lived key pair, such as create_auth
  // hands out, goes without one.
  return session_cls(py::arg("aws_access_key_id") = auth.attr("aws_access_key_id"),
                     py::arg("aws_secret_access_key") = auth.attr("aws_secret_access_key"),
                     py::arg("aws_session_token") = auth.attr("aws_session_token"));
}

py::object make_client(py::handle self, const char* service) {
  // The settings are read anew for each client, so the warning below appears once for IAM and once
  // for STS whenever a manager is built with verification off.
  const vmr::AwsClientSettings settings = vmr::aws_client_settings(self.attr("basecfg"));
  if (!settings.verify)
    log(self, "warning", py::str("Certificate verification of AWS ") + py::str(service) +
                             py::str(" requests is turned off by the setting network__disable_ssl_check"));
  // Called through the Python attribute, not as the C++ function, so a subclass or a test that
  // replaces _create_session is respected. The same pattern runs through the calls between methods
  // below.
  py::object session = self.attr("_create_session")();
  return session.attr("client")(py::str(service), py::arg("region_name") = self.attr("region").attr("name"),
                                py::arg("config") = settings.config, py::arg("verify") = py::bool_(settings.verify));
}

py::object iam_client(py::handle self) { return make_client(self, "iam"); }
py::object sts_client(py::handle self) { return make_client(self, "sts"); }

// The order matters. manager_init stores the region, credentials and logger, and basecfg is set
// next, because make_client reads all four while the two clients are built. Building a client
// earlier would fail on a missing attribute.
void aws_init(py::handle self, py::handle region, py::handle auth) {
  manager_init(self, region, auth);
  // Checked before any client is made, since create_session reads attributes specific to
  // AWSCloudAuth. get_manager makes the same check, but this one also covers code that constructs
  // the manager directly.
  if (!is_instance(auth, aws_cloud_auth.get())) vmr::raise_none(PyExc_AssertionError);
  self.attr("basecfg") = basecfg_glbl.get();
  self.attr("iam_client") = self.attr("_get_iam_client")();
  self.attr("sts_client") = self.attr("_get_sts_client")();
}

// ---- identity ----------------------------------------------------------------------------------

py::object cloud_user(py::handle username, py::handle account_id) {
  // Looks the class up in the module at call time; the class object is created only when the
  // module body at the end runs.
  return vmr::this_module().attr("CloudUser")(username, account_id);
}

// Takes the text after the last "/" of the ARN as the user name.
// "arn:aws:iam::123456789012:user/team/ann" gives "ann", so an IAM path is dropped. The root
// user's "arn:aws:iam::123456789012:root" has no "/" and gives None, which callers must handle as
// a successful answer without a user.
py::object user_from_sts(py::handle response) {
  py::object account = response[py::str("Account")];
  py::object arn = response[py::str("Arn")];
  py::object pos = vmr::live_attr("velmoracore.util", "CoreTextUtil").attr("get_last_index_of")(arn, py::str("/"));
  // The helper answers none, or a negative position, when the text holds no "/".
  if (pos.is_none() || py::cast<Py_ssize_t>(pos) < 0) return py::none();
  // Starts one past the slash and runs to the end: with the last "/" at position 30, the name
  // begins at 31.
  py::object name = arn[py::slice(py::int_(py::cast<Py_ssize_t>(pos) + 1), py::none(), py::none())];
  return cloud_user(name, account);
}

// Unlike the caller-identity answer, an IAM user record has its name in a field of its own but the
// account number only inside the ARN.
py::object user_from_dict(py::handle user) {
  py::object name = user[py::str("UserName")];
  py::object account = py::none();
  py::object arn = user[py::str("Arn")];
  // With one capture group, findall returns the captured texts, so
  // "arn:aws:iam::123456789012:user/ann" yields ["123456789012"]. The account stays text, which
  // preserves leading zeros. An ARN of another form yields an empty list and the account remains
  // None.
  py::list found = re_findall.get()(py::str("arn:aws:iam::(\\d+):"), arn);
  if (PyList_GET_SIZE(found.ptr()) > 0) account = found[0];
  return cloud_user(name, account);
}

// `code` is the name of a member of OPResultErrorCode, or null for a failure without a code; null
// becomes None in the result. The name is resolved at run time, so a misspelled one raises here
// and not at compile time.
py::object error_result(py::handle msg, const char* code) {
  py::object ec = py::none();
  if (code) ec = error_codes.get().attr(code);
  return op_result.get()(py::arg("error") = true, py::arg("msg") = msg, py::arg("error_code") = ec);
}

// The last resort of failure_pair. The caller gets only the generic text, while the exception
// itself goes to the log, so this has to run while that exception is being handled.
py::object generic_failure(py::handle self) {
  log(self, "error", py::str(kGenericError), true);
  return py::make_tuple(py::none(), op_result.get()(py::arg("msg") = py::str(kGenericError), py::arg("exc_info") = true));
}

// botocore's ClientError carries its answer as {"Error": {"Code": ..., "Message": ...}}. Each
// level is tested, since other exceptions have no such response. Without a "Code" the answer is
// None for any field, even if a message is present.
py::object error_field(py::handle e, const char* field) {
  py::object response = vmr::attr_or(e, "response", py::none());
  if (!PyDict_Check(response.ptr())) return py::none();
  py::object err = response.attr("get")(py::str("Error"));
  if (!PyDict_Check(err.ptr()) || !err.contains(py::str("Code"))) return py::none();
  return err.attr("get")(py::str(field));
}

bool code_in(const std::string& code, std::initializer_list<const char*> codes) {
  for (const char* c : codes)
    if (code == c) return true;
  return false;
}

// A refused request, credentials that no longer work and throttling are told apart by message;
// the first two keep the access-denied code, throttling and others carry no code.
py::object service_failure(py::handle self, py::handle e) {
  // Logged before the cases are told apart, so the traceback, which names the actual error, is
  // kept even where the caller receives a fixed text.
  log(self, "error", py::str("Provided security credentials did not work"), true);
  py::object code = error_field(e, "Code");
  py::object message = error_field(e, "Message");
  // A missing code, or one that is not text, becomes "" and matches none of the cases below. The
  // result then keeps the two defaults, "did not work" with ACCESS_DENIED.
  std::string c = PyUnicode_Check(code.ptr()) ? py::cast<std::string>(code) : "";
  py::object msg = py::str("Provided security credentials did not work");
  const char* ec = "ACCESS_DENIED";
  if (c == "AccessDenied") {
    // The provider's own message is passed on here because it usually names the refused action,
    // which the fixed texts cannot.
    msg = message;
  } else if (code_in(c, {"ExpiredToken", "ExpiredTokenException", "RequestExpired"})) {
    msg = py::str("Provided security credentials have expired");
  } else if (code_in(c, {"InvalidClientTokenId", "SignatureDoesNotMatch", "UnrecognizedClientException",
                         "InvalidAccessKeyId", "AuthFailure", "IncompleteSignature"})) {
    msg = py::str("Provided security credentials are not valid");
  } else if (code_in(c, {"Throttling", "ThrottlingException", "RequestLimitExceeded", "TooManyRequestsException"})) {
    msg = py::str("The provider is throttling requests; please try again later");
    // Null drops the access-denied code: the credentials are fine and the same call can succeed
    // later, so a caller acting on the code must not treat this as a refusal.
    ec = nullptr;
  } else if (c == "LimitExceeded") {
    msg = py::str("The provider's limit was reached: ") + text_of(message);
    ec = nullptr;
  } else if (!c.empty()) {
    // Any other named error ends here with the code in the text: "EntityAlreadyExists" gives "The
    // provider refused the request: EntityAlreadyExists". An empty code skips this branch and
    // keeps the defaults.
    msg = py::str("The provider refused the request: ") + py::str(code);
    ec = nullptr;
  }
  return py::make_tuple(py::none(), error_result(msg, ec));
}

// The pair (None, error result) for a failed call, the same for every operation that reports its
// failures in its result: an expired or refused single sign-on, each refusal the provider names,
// the access-key limit, and anything else under the generic text. Logged on `self`'s logger.
py::object failure_pair(py::handle self, py::error_already_set& e) {
  // `self` may be a manager, from who_am_i, or an Iamdesk, from guarded_pair. The only thing asked
  // of it is a `logger` attribute, which both constructors set.
  py::object exc = e.value();
  vmr::HandlingScope scope(e);
  // Sign-on errors are tested first and share one result code. The fixed text is used unless the
  // exception carries a provider response with a code; in that case the provider's message
  // replaces it.
  if (e.matches(sso_load_error.get()) || e.matches(sso_unauth_error.get())) {
    py::object msg = py::str("UnauthorizedSSOTokenError occurred.");
    log(self, "error", msg, true);
    py::object m = error_field(exc, "Message");
    if (!error_field(exc, "Code").is_none()) msg = m;
    return py::make_tuple(py::none(), error_result(msg, "SSO_ERROR"));
  }
  if (e.matches(client_error.get())) return service_failure(self, exc);
  // The exception create_auth raises before it asks for a third key. Its text lists the key ids
  // the user has to choose from, so it is passed on whole instead of falling to the generic text.
  if (e.matches(vmr::this_module().attr("AccessKeyLimitError"))) {
    log(self, "error", text_of(exc), true);
    return py::make_tuple(py::none(), error_result(text_of(exc), nullptr));
  }
  return generic_failure(self);
}

py::object who_am_i(py::handle self) {
  // Provider failures come back as (None, error result), so callers must look at the result before
  // the user. A None user alone decides nothing: for the root user it comes with success. Errors
  // that is_ordinary_error does not accept are still raised.
  try {
    py::object response = self.attr("sts_client").attr("get_caller_identity")();
    py::object user = user_from_sts(response);
    return py::make_tuple(user, op_result.get()(py::arg("success") = true));
  } catch (py::error_already_set& e) {
    if (!vmr::is_ordinary_error(e)) throw;
    return failure_pair(self, e);
  }
}

// Only "no such entity" turns into None. A refused or throttled request is raised, because
// create_vmr_user reads None as permission to create the user.
py::object get_user(py::handle self, py::handle user_name) {
  try {
    py::object response = self.attr("iam_client").attr("get_user")(py::arg("UserName") = user_name);
    log(self, "debug", py::str("AWS user ") + text_of(user_name) + py::str(" exists"));
    return user_from_dict(response[py::str("User")]);
  } catch (py::error_already_set& e) {
    // Compared with the exception class of this manager's own client. Anything else is rethrown
    // before the handling scope opens and before the "not exists" line is logged.
    if (!e.matches(no_such_entity(self))) throw;
    vmr::HandlingScope scope(e);
    log(self, "error", py::str("AWS user ") + text_of(user_name) + py::str(" not exists"), true);
    return py::none();
  }
}

// ---- groups ------------------------------------------------------------------------------------

void create_group(py::handle self, py::handle group_name) {
  self.attr("iam_client").attr("create_group")(py::arg("GroupName") = group_name);
  log(self, "debug", py::str("AWS Group Created ") + text_of(group_name));
}

bool has_group(py::handle self, py::handle group_name) {
  // The whole listing is gathered before the first comparison, so a failure on any page raises
  // even if the group stood on an earlier one. Answering false there would send create_vmr_user on
  // to create a group that may exist.
  for (py::handle g : all_items(self.attr("iam_client"), "list_groups", "Groups", py::dict())) {
    if (same(py::object(g[py::str("GroupName")]), group_name)) {
      log(self, "debug", py::str("AWS Group ") + text_of(group_name) + py::str(" exists"));
      return true;
    }
  }
  log(self, "debug", py::str("AWS Group ") + text_of(group_name) + py::str(" not exists"));
  return false;
}

void attach_group_policy(py::handle self, py::handle group_name, py::handle policy_arn) {
  self.attr("iam_client").attr("attach_group_policy")(py::arg("GroupName") = group_name, py::arg("PolicyArn") = policy_arn);
  log(self, "debug", py::str("AWS Group policy attached. Group: ") + text_of(group_name) + py::str(" - Policy : ") +
                         text_of(policy_arn));
}

void add_user_to_group(py::handle self, py::handle user_name, py::handle group_name) {
  self.attr("iam_client").attr("add_user_to_group")(py::arg("UserName") = user_name, py::arg("GroupName") = group_name);
  log(self, "debug", py::str("AWS user ") + text_of(user_name) + py::str(" added to group : ") + text_of(group_name));
}

// While the organisation-config address is looked up strictly, a group listing or policy read that
// fails is raised after its warning instead of answering "none": a caller that deletes its cached
// configuration on "none" must not take a passing failure for "no configuration".
thread_local bool strict_lookup = false;

// Pages are read here and not through all_items so that the names gathered before a failure
// survive. If page one lists two groups and page two fails, the normal mode logs a warning and
// returns those two; under strict_lookup the error is raised, as a partial list could hide the
// group being looked for.
py::object groups_for_user(py::handle self, py::handle user_name) {
  py::list names;
  try {
    py::object pages = self.attr("iam_client").attr("get_paginator")(py::str("list_groups_for_user"))
                           .attr("paginate")(py::arg("UserName") = user_name);
    for (py::handle page : pages)
      for (py::handle g : page[py::str("Groups")]) names.append(g[py::str("GroupName")]);
  } catch (py::error_already_set& e) {
    // Errors that is_ordinary_error does not accept leave at once, without the warning and
    // whatever the mode.
    if (!vmr::is_ordinary_error(e)) throw;
    vmr::HandlingScope scope(e);
    log(self, "warning", py::str("Exception occurred while getting groups of user : ") + text_of(user_name), true);
    if (strict_lookup) throw;
  }
  return names;
}

py::str policy_warning(py::handle group_name, py::handle policy) {
  return py::str("Exception while getting group policy. group_name: ") + text_of(group_name) +
         py::str(" , policy_name : ") + text_of(policy);
}

// Runs `body` and turns an ordinary failure into a logged warning and None, or into the warning
// and the original error under strict_lookup. `group_name` and `policy` serve only the warning
// text. A None returned by `body` itself passes through without a warning.
template <typename F>
py::object guarded_none(py::handle self, py::handle group_name, py::handle policy, F&& body) {
  try {
    return body();
  } catch (py::error_already_set& e) {
    if (!vmr::is_ordinary_error(e)) throw;
    vmr::HandlingScope scope(e);
    log(self, "warning", policy_warning(group_name, policy), true);
    if (strict_lookup) throw;
    return py::none();
  }
}

// Works in two guarded stages: find the policy's ARN among those attached to the group, then read
// the policy's document and convert its resource. They are separate so that "not attached" is
// logged at debug level as an ordinary answer, while a failed read gives a warning.
py::object group_policy_uri(py::handle self, py::handle group_name, py::handle policy) {
  py::str head = py::str("AWS Group : ") + text_of(group_name) + py::str("  Policy: ") + text_of(policy);
  py::object found = guarded_none(self, group_name, policy, [&]() -> py::object {
    py::dict kw;
    kw["GroupName"] = group_name;
    for (py::handle rec : all_items(self.attr("iam_client"), "list_attached_group_policies", "AttachedPolicies", kw)) {
      py::object arn = rec[py::str("PolicyArn")];
      // Accepts either form of identifier: org_config_uri passes the bare policy name, other
      // callers may pass a full ARN. The ARN is returned in both cases, because the calls of the
      // second stage take nothing else.
      if (same(arn, policy) || same(py::object(rec[py::str("PolicyName")]), policy)) return arn;
    }
    return py::none();
  });
  // In the normal mode a failed listing also arrives here as None, after its warning. Under
  // strict_lookup it has already been raised, so None then means that the policy is not attached.
  if (found.is_none() || !vmr::truthy(found)) {
    log(self, "debug", head + py::str(" NOT exists"));
    return py::none();
  }
  log(self, "debug", head + py::str(" exists"));
  return guarded_none(self, group_name, policy, [&]() -> py::object {
    py::object client = self.attr("iam_client");
    // A managed policy is versioned and get_policy returns only its metadata. The document has to
    // be fetched by version, and the default version is the one in force for the group.
    py::object version = client.attr("get_policy")(py::arg("PolicyArn") = found)[py::str("Policy")][py::str("DefaultVersionId")];
    // boto3 has already decoded the document from its URL-encoded JSON, so it can be indexed like
    // a dict.
    py::object doc = client.attr("get_policy_version")(py::arg("PolicyArn") = found, py::arg("VersionId") = version)
                         [py::str("PolicyVersion")][py::str("Document")];
    py::object statements = doc[py::str("Statement")];
    // The policy language also allows a single statement object in place of a list. Indexing such
    // a dict with 0 would end in a bare KeyError; this check names the real problem. The error
    // goes to the enclosing guard, so it becomes None or is raised depending on the mode.
    if (!PyList_Check(statements.ptr())) vmr::raise(PyExc_TypeError, "The policy's statements are not a list: %R", statements.ptr());
    // Only the first statement counts. The address must therefore stand in the first statement of
    // the policy; later ones are ignored.
    py::object resource = statements[py::int_(0)][py::str("Resource")];
    // A policy may also name a list of resources, but there is only one address to return, so
    // anything except a single text is refused.
    if (!PyUnicode_Check(resource.ptr())) vmr::raise(PyExc_TypeError, "The policy's resource is not one text: %R", resource.ptr());
    py::object uri = vmr::live_attr("velmoracore.util", "ObjectMetaTextUtil").attr("convert_s3_arn_to_s3_uri")(resource);
    return uri;
  });
}

py::object group_policy_arn(py::handle self, py::handle group_name, py::handle policy_name) {
  // Reads an inline policy, one embedded in the group, whereas group_policy_uri reads an attached
  // managed policy. The expected shape differs as well: here Statement must be a single object,
  // there a list. The resource is returned as it stands, without conversion to a URI.
  return guarded_none(self, group_name, policy_name, [&]() -> py::object {
    py::object reply = self.attr("iam_client").attr("get_group_policy")(py::arg("GroupName") = group_name,
                                                                         py::arg("PolicyName") = policy_name);
    py::object statement = reply[py::str("PolicyDocument")][py::str("Statement")];
    if (!PyDict_Check(statement.ptr())) vmr::raise(PyExc_TypeError, "The policy's statement is not one object: %R", statement.ptr());
    return statement[py::str("Resource")];
  });
}

py::object group_policies(py::handle self) {
  py::list out;
  // The names are read from self, so a subclass can replace a policy by overriding the class
  // attribute without touching this list.
  for (const char* c : {"EC2_FULL_ACCESS_POLICY_ARN", "S3_FULL_ACCESS_POLICY_ARN", "IAM_FULL_ACCESS_POLICY_ARN"})
    out.append(self.attr(c));
  return out;
}

// ---- users and keys ----------------------------------------------------------------------------

py::object create_user(py::handle self, py::handle user_name, py::handle email) {
  py::dict email_tag;
  // The address is kept only as a tag on the IAM user; the CloudUser returned holds just the name
  // and the account number.
  email_tag["Key"] = py::str("Email");
  email_tag["Value"] = email;
  py::object reply = self.attr("iam_client").attr("create_user")(py::arg("UserName") = user_name,
                                                                  py::arg("Tags") = py::list(py::make_tuple(name_tag(), email_tag)));
  log(self, "debug", py::str("AWS user ") + text_of(user_name) + py::str(" created"));
  return user_from_dict(reply[py::str("User")]);
}

py::object create_auth(py::handle self, py::handle user_name) {
  log(self, "debug", py::str("Creating AWS Access key ID for user : ") + text_of(user_name));
  py::object client = self.attr("iam_client");
  // The same arguments serve the listing and the creation, so both concern the same user.
  py::dict kw;
  kw["UserName"] = user_name;
  py::list keys = all_items(client, "list_access_keys", "AccessKeyMetadata", kw);
  // Counting first gives the caller a text that names the existing keys. With one key held the
  // creation goes ahead; with two it stops here, and no key is created or removed. A key made
  // elsewhere between the count and the creation is still caught by IAM, whose LimitExceeded error
  // service_failure reports.
  if (PyList_GET_SIZE(keys.ptr()) >= kMaxAccessKeys) {
    // Refuse instead of deleting a key the user may still be using.
    py::list ids;
    for (py::handle k : keys) ids.append(k[py::str("AccessKeyId")]);
    py::object text = py::str("User {} already holds {} access keys, the most allowed ({}); delete one of them before "
                              "creating another").attr("format")(text_of(user_name), py::int_(kMaxAccessKeys),
                                                                  py::str(", ").attr("join")(ids));
    // Raised and not returned, since create_auth answers with credentials only. Through
    // Iamdesk.create_user_auth it becomes an error result with this text and no error code.
    vmr::raise_object(vmr::this_module().attr("AccessKeyLimitError").ptr(), text);
  }
  py::object key = client.attr("create_access_key")(**kw)[py::str("AccessKey")];
  log(self, "debug", py::str("AWS Access key ID created for user : ") + text_of(user_name));
  // AWS hands out the secret part of a key only in this reply, so it has to be returned now: a
  // caller that loses it must create another key. The log lines around it name the user and leave
  // the key out.
  return aws_cloud_auth.get()(py::arg("aws_access_key_id") = key[py::str("AccessKeyId")],
                              py::arg("aws_secret_access_key") = key[py::str("SecretAccessKey")]);
}

// ---- roles and instance profiles ---------------------------------------------------------------

py::object profile_policies(py::handle self) {
  py::list out;
  out.append(self.attr("EC2_FULL_ACCESS_POLICY_ARN"));
  out.append(self.attr("S3_FULL_ACCESS_POLICY_ARN"));
  return out;
}

// Asks for the profile by name and takes the absence error as "no". Other failures are raised,
// since answering false would make my_instance_profile try to create something that may exist.
bool profile_exists(py::handle self, py::handle name) {
  try {
    self.attr("iam_client").attr("get_instance_profile")(py::arg("InstanceProfileName") = name);
  } catch (py::error_already_set& e) {
    if (!e.matches(no_such_entity(self))) throw;
    log(self, "debug", py::str("Instance Profile name : ") + text_of(name) + py::str(" not exists"));
    return false;
  }
  log(self, "debug", py::str("Instance Profile name : ") + text_of(name) + py::str(" already exists"));
  return true;
}

// The trust document says who may take on the role, here the EC2 service; what the role may do
// comes from the policies attached later. IAM wants the document as JSON text, hence the dump of
// the dict.
void create_role(py::handle self, py::handle name) {
  py::dict principal;
  principal["Service"] = py::str("ec2.amazonaws.com");
  py::dict statement;
  statement["Effect"] = py::str("Allow");
  statement["Principal"] = principal;
  statement["Action"] = py::str("sts:AssumeRole");
  py::dict trust;
  trust["Version"] = py::str("2012-10-17");
  trust["Statement"] = py::list(py::make_tuple(statement));
  self.attr("iam_client").attr("create_role")(py::arg("RoleName") = name,
                                              py::arg("AssumeRolePolicyDocument") = json_dumps.get()(trust),
                                              py::arg("Tags") = py::list(py::make_tuple(name_tag())));
}

// Makes an empty container. EC2 is given an instance profile, not a role, so the profile has no
// effect until add_role puts the role into it.
void create_profile_only(py::handle self, py::handle name) {
  self.attr("iam_client").attr("create_instance_profile")(py::arg("InstanceProfileName") = name,
                                                          py::arg("Tags") = py::list(py::make_tuple(name_tag())));
}

void add_role(py::handle self, py::handle role_name, py::handle profile_name) {
  self.attr("iam_client").attr("add_role_to_instance_profile")(py::arg("InstanceProfileName") = profile_name,
                                                               py::arg("RoleName") = role_name);
}

void attach_role_policy(py::handle self, py::handle role_name, py::handle policy_arn) {
  self.attr("iam_client").attr("attach_role_policy")(py::arg("RoleName") = role_name, py::arg("PolicyArn") = policy_arn);
}

void attach_profile_policies(py::handle self, py::handle name, py::handle arns) {
  // Holds a reference of its own, so the list outlives the Python calls made while it is being
  // walked.
  py::object keep = py::reinterpret_borrow<py::object>(arns);
  // `name` is used as a role name although callers speak of the instance profile. This relies on
  // create_instance_profile giving both the same name.
  for (py::handle arn : keep) self.attr("_attach_role_policy")(name, arn);
}

void create_instance_profile(py::handle self, py::handle name, py::handle arns) {
  // The role and the profile must both exist before one is put into the other, and the role must
  // exist before policies are attached to it. `name` is passed twice to the joining step because
  // role and profile share it.
  self.attr("_create_role")(name);
  self.attr("_create_instance_profile")(name);
  self.attr("_add_role_to_instance_profile")(name, name);
  self.attr("attach_policy_to_instance_profile")(name, arns);
}

// ---- Iamdesk -----------------------------------------------------------------------------------

void desk_init(py::handle self) { self.attr("logger") = get_logger.get()(py::str("Iamdesk")); }

// Chooses the manager by the region's cloud. Only the exact text "AWS" is supported; any other
// value ends in NotImplementedError. Wrong credentials for AWS raise AssertionError carrying their
// type, which shows what was passed instead. A new manager, and so new clients, is made on each
// call.
py::object get_manager(py::handle, py::handle region, py::handle auth) {
  py::object cloud = region.attr("cloud");
  if (PyUnicode_Check(cloud.ptr()) && cloud.equal(py::str("AWS"))) {
    if (!is_instance(auth, aws_cloud_auth.get()))
      vmr::raise_object(PyExc_AssertionError, py::type::handle_of(auth));
    return vmr::this_module().attr("AWSIAMManager")(region, auth);
  }
  vmr::raise_object(PyExc_NotImplementedError, py::str("Cloud Region {} is not supported").attr("format")(cloud));
}

// Onboarding reports its failures in its result, told apart as the identity question tells them.
template <typename F>
py::object guarded_pair(py::handle self, F&& body) {
  try {
    return body();
  } catch (py::error_already_set& e) {
    // The same split as in who_am_i: ordinary failures become the pair from failure_pair, the rest
    // go on to the caller.
    if (!vmr::is_ordinary_error(e)) throw;
    return failure_pair(self, e);
  }
}

py::object create_vmr_user(py::handle self, py::handle region, py::handle auth, py::handle username, py::handle email,
                           py::handle is_admin) {
  // Made outside the guard, so an unsupported cloud or wrong credentials raise to the caller
  // instead of coming back in the result. create_user_auth below makes its manager inside the
  // guard and reports such failures in the pair.
  py::object iam = self.attr("_get_iam_manager")(region, auth);
  log(self, "info", py::str("Creating new user started"));
  return guarded_pair(self, [&]() -> py::object {
    py::object group = self.attr("VMR_USER_GROUP");
    py::object policies = iam.attr("get_default_user_policies")();
    // The flag picks the group and its policy list together; the two must stay matched, as the
    // policies are attached to whichever group is chosen.
    if (vmr::truthy(is_admin)) {
      group = self.attr("VMR_ADMIN_GROUP");
      policies = iam.attr("get_default_admin_policies")();
    }
    log(self, "debug", py::str("Checking group: {} if exists").attr("format")(group));
    // The group has to exist before policies can be attached or a member added, so it comes first.
    // On an account's first onboarding it is created here; later ones find it.
    if (!vmr::truthy(iam.attr("has_group")(group))) {
      log(self, "debug", py::str("group: {} will be created").attr("format")(group));
      iam.attr("create_group")(group);
    }
    // Runs for an existing group too, so a default policy that was detached comes back with the
    // next onboarding. Attaching a policy that is already there changes nothing.
    for (py::handle p : policies) iam.attr("attach_group_policy")(group, p);
    // An existing user is reused and only joins the group; `email` is then not applied. Together
    // with the group check this lets a run that failed midway be repeated: finished steps are
    // found in place and the rest is carried out.
    py::object user = iam.attr("get_user")(username);
    if (user.is_none()) {
      log(self, "debug", py::str("Creating user : ") + text_of(username));
      user = iam.attr("create_user")(username, email);
    }
    iam.attr("add_user_to_group")(username, group);
    log(self, "info", py::str("Creating new user finished"));
    return py::make_tuple(user, op_result.get()(py::arg("success") = true));
  });
}

py::object create_user_auth(py::handle self, py::handle region, py::handle auth, py::handle user_name) {
  // The credentials in the pair are an AWSCloudAuth for the named user, while `auth` belongs to
  // the administrator asking. On failure the first element is None.
  return guarded_pair(self, [&]() -> py::object {
    py::object iam = self.attr("_get_iam_manager")(region, auth);
    py::object creds = iam.attr("create_auth")(user_name);
    return py::make_tuple(creds, op_result.get()(py::arg("success") = true));
  });
}

py::object desk_who_am_i(py::handle self, py::handle region, py::handle auth) {
  // Failures of the identity call come back in the pair, but an unsupported region or wrong
  // credentials raise, as the manager is made outside any guard.
  return self.attr("_get_iam_manager")(region, auth).attr("who_am_i")();
}

py::object org_config_uri(py::handle self, py::handle region, py::handle auth) {
  log(self, "debug", py::str("Getting user org config resource address "));
  py::object iam = self.attr("_get_iam_manager")(region, auth);
  py::object pair = iam.attr("who_am_i")();
  py::object user = pair[py::int_(0)];
  py::object result = pair[py::int_(1)];
  // Checked before the user, because a failed call also has None as its user and would otherwise
  // pass for the root user and end in "no configuration".
  if (!vmr::truthy(result.attr("success")))
    vmr::raise_object(PyExc_OSError, py::str("Unable to get user org config.\n") + text_of(result.attr("msg")));
  if (user.is_none()) {
    // The account's root user has no IAM user record, hence no group to read a policy from.
    log(self, "warning", py::str("The credentials belong to the account's root user, which is in no group. No Organization config to use"));
    return py::none();
  }
  py::object username = user.attr("username");
  // In the normal mode a failed listing gives an empty or partial list, which can lead to the "not
  // included" warning and None below. The strict variant raises instead.
  py::object groups = iam.attr("get_groups_for_user")(username);
  py::object user_group = self.attr("VMR_USER_GROUP");
  py::object admin_group = self.attr("VMR_ADMIN_GROUP");
  py::object group = py::none();
  // The ordinary users' group wins when the user is in both: a member of "velmora-user-group" and
  // "velmora-admin-group" gets the address from the policy on the first. The admin group is
  // consulted only when the first is absent, and the choice is not revised if that group's policy
  // names no address.
  if (groups.contains(user_group)) group = user_group;
  else if (groups.contains(admin_group)) group = admin_group;
  if (group.is_none()) {
    log(self, "warning", py::str("User: ") + text_of(username) + py::str(" is not included in group : ") +
                             text_of(user_group) + py::str(" or ") + text_of(admin_group) +
                             py::str(". No Organization config to use"));
    return py::none();
  }
  return iam.attr("get_group_policy_resource_uri")(group, self.attr("VMR_GROUP_CONFIG_POLICY"));
}

// Runs the same lookup with strict_lookup on, so that None can be trusted to mean "no
// configuration". The flag is per thread and the whole lookup runs on the calling thread, so
// normal lookups on other threads are not affected.
py::object org_config_uri_strict(py::handle self, py::handle region, py::handle auth) {
  struct Strict {
    // The member initialiser runs before the constructor body, so this holds the value from before
    // the change. The destructor puts it back on return and on exceptions alike, which also keeps
    // a nested strict call from switching the outer one off.
    bool saved = strict_lookup;
    Strict() { strict_lookup = true; }
    ~Strict() { strict_lookup = saved; }
  } strict;
  try {
    return org_config_uri(self, region, auth);
  } catch (py::error_already_set& e) {
    // An OSError goes out unchanged: org_config_uri already raises one with the same heading when
    // the identity is unknown, and wrapping it would repeat the heading. Other ordinary errors are
    // turned into an OSError, so callers need to catch only that type.
    if (!vmr::is_ordinary_error(e) || e.matches(PyExc_OSError)) throw;
    py::object cause = e.value();
    py::object err = py::reinterpret_borrow<py::object>(PyExc_OSError)(py::str("Unable to get user org config.\n") + text_of(cause));
    // PyException_SetCause takes over the reference it is given, hence release(). The text for the
    // message is taken one line earlier, while `cause` still holds the object.
    PyException_SetCause(err.ptr(), cause.release().ptr());
    vmr::raise_object(PyExc_OSError, err);
  }
}

// Has two ways of failing. When the identity call reports a failure, or the caller is the root
// user, it logs a warning and returns None; any other ordinary failure becomes a SystemError with
// the original as its cause. Callers must handle both.
py::object my_instance_profile(py::handle self, py::handle region, py::handle auth) {
  log(self, "debug", py::str("Getting user instance profile name"));
  try {
    py::object iam = self.attr("_get_iam_manager")(region, auth);
    py::object pair = iam.attr("who_am_i")();
    py::object user = pair[py::int_(0)];
    py::object result = pair[py::int_(1)];
    if (!vmr::truthy(result.attr("success"))) {
      log(self, "warning", py::str("Unable to get user. message : ") + text_of(result.attr("msg")));
      return py::none();
    }
    if (user.is_none()) {
      // As for the organisation configuration: the account's root user has no IAM user record,
      // hence no user name to name a role and instance profile after.
      log(self, "warning", py::str("The credentials belong to the account's root user, which has no IAM user. "
                                   "No instance profile to use"));
      return py::none();
    }
    // Plain text replacement and not str.format, so other braces in an overridden format are left
    // alone.
    py::object name = self.attr("VMR_USER_INSTANCE_PROFILE_NAME_FORMAT").attr("replace")(py::str("{}"), user.attr("username"));
    py::object policies = iam.attr("get_default_user_instance_profile_policies")();
    // A missing profile is built in full, including its policies. For an existing one only the
    // policies are attached again, which restores a default that was detached and picks up one
    // newly added to the list. Policies outside the list are not removed.
    if (!vmr::truthy(iam.attr("instance_profile_exists")(name))) iam.attr("create_instance_profile")(name, policies);
    else iam.attr("attach_policy_to_instance_profile")(name, policies);
    return name;
  } catch (py::error_already_set& e) {
    if (!vmr::is_ordinary_error(e)) throw;
    py::object cause = e.value();
    py::object err = py::reinterpret_borrow<py::object>(PyExc_SystemError)(py::str("Could not get instance profile name"));
    // As in the strict lookup, the reference is handed over to the new exception, and the original
    // error stays visible in the traceback as its cause.
    PyException_SetCause(err.ptr(), cause.release().ptr());
    vmr::raise_object(PyExc_SystemError, err);
  }
}

}  // namespace
}  // namespace iamdesk

namespace {
using iamdesk::Check;
const vmr::Param kSelf{"self"};
vmr::Param text(const char* name) { return {name, "Optional[str]", nullptr, Check::text}; }
vmr::Param any(const char* name, const char* ann = nullptr) { return {name, ann}; }
// Puts self in front of the parameters, so the tables below list only what a caller passes:
// {text("group_name")} becomes (self, group_name). `params` is taken by value, which leaves the
// caller's list unchanged; the Decl table relies on that.
vmr::FunctionSpec op(const char* name, std::vector<vmr::Param> params, const char* ret, vmr::Body body, const char* doc,
                     bool abstract = false) {
  params.insert(params.begin(), kSelf);
  return {name, params, ret, body, doc, abstract};
}
}  // namespace

// The classes are built in dependency order: IAMManager before AWSIAMManager, which takes it as
// its base. The functions above find AccessKeyLimitError, CloudUser and AWSIAMManager by name
// through vmr::this_module, so renaming one here means changing those lookups as well.
VMR_MODULE(iamdesk, "Users and access of the AWS account: onboarding, access keys, identity, instance profiles.", ctx) {
  using namespace iamdesk;
  py::module_ skyspec = py::module_::import("velmoracore.skyspec");
  for (const char* name : {"CloudRegionDef", "CloudAuth", "AWSCloudAuth"}) ctx.bind(name, skyspec.attr(name));
  py::module_ bedrock = py::module_::import("velmoracore.bedrock");
  for (const char* name : {"OPResult", "OPResultErrorCode"}) ctx.bind(name, bedrock.attr(name));
  // Derived from RuntimeError, so code that calls create_auth on a manager directly can catch it
  // without importing this class.
  vmr::ClassBuilder(ctx, "AccessKeyLimitError", py::make_tuple(py::handle(PyExc_RuntimeError)))
      .doc("A user already holds the most access keys IAM allows; one must be deleted before another is made.")
      .build();
  vmr::ClassBuilder(ctx, "CloudUser")
      .attr("__doc__", py::str("The identity of one IAM user: its name and account number."))
      .method(op("__init__", {text("username"), any("account_id", "Optional[str]")}, nullptr, vmr::typed<user_init>(),
                 "Stores the user name and the account number."))
      .method(op("__str__", {}, "str", vmr::typed<user_str>(), "The record in text form."))
      .build();

  struct Decl {
    const char* name;
    std::vector<vmr::Param> params;
    const char* ret;
    const char* doc;
  };
  // The operations a manager for any cloud has to supply. Each entry becomes an abstract method,
  // and Python refuses to instantiate a subclass that leaves one out. An entry added here
  // therefore needs its counterpart in AWSIAMManager, or get_manager fails with a TypeError.
  const std::vector<Decl> decls = {
      {"create_group", {text("group_name")}, nullptr, "Creates the IAM group of that name."},
      {"has_group", {text("group_name")}, "bool", "Whether an IAM group of that name exists."},
      {"get_group_policy_resource_uri", {text("group_name"), text("policy_arn")}, "Optional[str]",
       "The S3 URI that the managed policy attached to the group names as its resource."},
      {"attach_group_policy", {text("group_name"), text("policy_arn")}, nullptr, "Attaches a managed policy to the group."},
      {"create_user", {text("user_name"), text("email")}, "CloudUser", "Creates a tagged IAM user."},
      {"who_am_i", {}, "tuple", "The identity the credentials belong to, with the outcome."},
      {"get_user", {any("user_name")}, "Optional[CloudUser]", "Looks an IAM user up; None when there is none."},
      {"add_user_to_group", {text("user_name"), text("group_name")}, nullptr, "Makes the user a member of the group."},
      {"get_groups_for_user", {text("user_name")}, "list", "The names of the groups the user belongs to."},
      {"create_auth", {any("user_name")}, "CloudAuth", "Creates a new access key for the user."},
      {"get_default_admin_policies", {}, "list", "The managed policies of the administrators' group."},
      {"get_default_user_policies", {}, "list", "The managed policies of the ordinary users' group."},
      {"get_default_user_instance_profile_policies", {}, "list", "The managed policies of the per-user role."},
      {"instance_profile_exists", {text("name")}, "bool", "Whether an instance profile of that name exists."},
      {"create_instance_profile", {text("name"), any("policy_arn_list", "list")}, nullptr,
       "Creates the role and instance profile of that name and attaches the policies to the role."},
  };
  // ABCMeta is what makes the abstract marks count when a class is instantiated. AWSIAMManager is
  // built with the same metaclass, as a subclass must have one compatible with its base's.
  py::object meta = py::reinterpret_borrow<py::object>(abc_meta.get());
  vmr::ClassBuilder base(ctx, "IAMManager", py::tuple(), meta);
  base.attr("__doc__", py::str("The identity and access operations one cloud must provide (abstract)."))
      .method(op("__init__", {any("region", "CloudRegionDef"), any("auth", "CloudAuth")}, nullptr,
                 vmr::typed<manager_init>(), "Stores the region, the credentials and a logger named after the class."));
  for (const Decl& d : decls) base.method(op(d.name, d.params, d.ret, base_noop, d.doc, true));
  // Kept out of the table because it is not abstract: a cloud without such policies may leave it
  // alone and inherits a call that does nothing.
  base.method(op("attach_policy_to_instance_profile", {text("name"), any("policy_arn_list", "list")}, nullptr, base_noop,
                 "Attaches each policy of the list to the role of that name (does nothing here)."));
  py::object base_cls = base.build();

  // The operations are bound under the names the base declares, and the underscored ones are the
  // steps they call through self. The two static methods are written as full specifications
  // because op() would add a self parameter they do not take.
  vmr::ClassBuilder(ctx, "AWSIAMManager", py::make_tuple(base_cls), meta)
      .attr("__doc__", py::str("The identity and access operations over AWS IAM and AWS STS."))
      .attr("EC2_FULL_ACCESS_POLICY_ARN", py::str(kEc2Arn))
      .attr("S3_FULL_ACCESS_POLICY_ARN", py::str(kS3Arn))
      .attr("IAM_FULL_ACCESS_POLICY_ARN", py::str(kIamArn))
      .method(op("__init__", {any("region", "CloudRegionDef"), any("auth", "AWSCloudAuth")}, nullptr,
                 vmr::typed<aws_init>(), "Makes the IAM and STS clients for the region and credentials."))
      .method(op("_create_session", {}, nullptr, vmr::typed<create_session>(), "A new SDK session from the credentials."))
      .method(op("_get_iam_client", {}, nullptr, vmr::typed<iam_client>(), "A new IAM client over a new session."))
      .method(op("_get_sts_client", {}, nullptr, vmr::typed<sts_client>(), "A new STS client over a new session."))
      .method(op("who_am_i", {}, "tuple", vmr::typed<who_am_i>(), "The caller's identity and the outcome; never raises for provider failures."))
      .method(op("get_user", {any("user_name")}, "Optional[CloudUser]", vmr::typed<get_user>(), "The IAM user of that name, or None."))
      .static_method({"_get_user_from_aws_user_dict", {{"user_dict", "Optional[dict]", nullptr, Check::none}}, "CloudUser",
                      vmr::typed<user_from_dict>(), "The record of an IAM user dictionary."})
      .static_method({"_get_user_from_aws_sts_response_dict", {{"response_dict", "Optional[dict]"}}, "Optional[CloudUser]",
                      vmr::typed<user_from_sts>(), "The record of a caller-identity answer; None when the ARN holds no user name."})
      .method(op("create_group", {text("group_name")}, nullptr, vmr::typed<create_group>(), "Creates the IAM group."))
      .method(op("has_group", {text("group_name")}, "bool", vmr::typed<has_group>(), "Whether the group exists (every listing page is read)."))
      .method(op("get_group_policy_resource_arn", {text("group_name"), text("policy_name")}, "Optional[str]",
                 vmr::typed<group_policy_arn>(), "The resource of an inline group policy, or None."))
      .method(op("get_group_policy_resource_uri", {text("group_name"), text("policy_name_or_arn")}, "Optional[str]",
                 vmr::typed<group_policy_uri>(), "The S3 URI the attached policy names, or None."))
      .method(op("attach_group_policy", {text("group_name"), text("policy_arn")}, nullptr, vmr::typed<attach_group_policy>(),
                 "Attaches a managed policy to the group."))
      .method(op("add_user_to_group", {text("user_name"), text("group_name")}, nullptr, vmr::typed<add_user_to_group>(),
                 "Makes the user a member of the group."))
      .method(op("get_groups_for_user", {text("user_name")}, "list", vmr::typed<groups_for_user>(),
                 "The user's group names; what was read so far when the listing fails."))
      .method(op("get_default_admin_policies", {}, "list", vmr::typed<group_policies>(), "The administrators' group policies."))
      .method(op("get_default_user_policies", {}, "list", vmr::typed<group_policies>(), "The ordinary users' group policies."))
      .method(op("create_user", {text("user_name"), text("email")}, "CloudUser", vmr::typed<create_user>(),
                 "Creates the IAM user with the Name and Email tags."))
      .method(op("create_auth", {text("user_name")}, "AWSCloudAuth", vmr::typed<create_auth>(),
                 "Creates an access key for the user; refused when the user holds the most keys allowed."))
      .method(op("get_default_user_instance_profile_policies", {}, "list", vmr::typed<profile_policies>(),
                 "The per-user role's policies."))
      .method(op("instance_profile_exists", {text("name")}, "bool", vmr::typed<profile_exists>(),
                 "Whether the instance profile exists."))
      .method(op("create_instance_profile", {text("name"), any("policy_arn_list", "list")}, nullptr,
                 vmr::typed<create_instance_profile>(), "Creates the role and the profile, puts the role in, attaches the policies."))
      .method(op("attach_policy_to_instance_profile", {text("name"), any("policy_arn_list", "list")}, nullptr,
                 vmr::typed<attach_profile_policies>(), "Attaches each policy to the role of that name."))
      .method(op("_create_role", {text("name")}, nullptr, vmr::typed<create_role>(), "Creates the role EC2 may assume."))
      .method(op("_create_instance_profile", {text("name")}, nullptr, vmr::typed<create_profile_only>(), "Creates the instance profile."))
      .method(op("_add_role_to_instance_profile", {text("role_name"), text("instance_profile_name")}, nullptr,
                 vmr::typed<add_role>(), "Puts the role into the instance profile."))
      .method(op("_attach_role_policy", {text("role_name"), text("policy_arn")}, nullptr, vmr::typed<attach_role_policy>(),
                 "Attaches a managed policy to the role."))
      .build();

  // The names and the profile format are class attributes and are read through self on each call,
  // so a subclass can change them without touching the functions. An instance holds no state apart
  // from its logger; region and credentials come with each call.
  vmr::ClassBuilder(ctx, "Iamdesk")
      .attr("__doc__", py::str("The facade of user and access management; each call uses a new manager."))
      .attr("VMR_USER_GROUP", py::str(kUserGroup))
      .attr("VMR_ADMIN_GROUP", py::str(kAdminGroup))
      .attr("VMR_GROUP_CONFIG_POLICY", py::str(kConfigPolicy))
      .attr("VMR_USER_INSTANCE_PROFILE_NAME_FORMAT", py::str(kProfileFormat))
      .method(op("__init__", {}, nullptr, vmr::typed<desk_init>(), "Takes the logger."))
      .method(op("_get_iam_manager", {any("region"), any("auth")}, "IAMManager", vmr::typed<get_manager>(),
                 "A new manager for the region's cloud."))
      .method(op("create_vmr_user", {any("region"), any("auth"), text("username"), text("email"), {"is_vmr_admin", "bool", "False"}},
                 "tuple", vmr::typed<create_vmr_user>(), "Onboards a user: group, policies, user, membership."))
      .method(op("create_user_auth", {any("region"), any("auth"), text("user_name")}, "tuple", vmr::typed<create_user_auth>(),
                 "Issues an access key for the user."))
      .method(op("who_am_i", {any("region"), any("auth")}, "tuple", vmr::typed<desk_who_am_i>(), "Whom the credentials belong to."))
      .method(op("get_user_org_config_resource_uri", {any("region"), any("auth")}, "Optional[str]", vmr::typed<org_config_uri>(),
                 "The S3 URI of the organisation configuration, or None."))
      .method(op("find_user_org_config_resource_uri", {any("region"), any("auth")}, "Optional[str]",
                 vmr::typed<org_config_uri_strict>(),
                 "As get_user_org_config_resource_uri, but a group listing or policy read that fails raises "
                 "EnvironmentError (\"Unable to get user org config.\" and the reason): None then means the user's "
                 "groups name no organisation configuration."))
      .method(op("get_my_instance_profile", {any("region"), any("auth")}, "Optional[str]", vmr::typed<my_instance_profile>(),
                 "Makes sure the caller's role and instance profile exist and returns its name."))
      .build();
}
