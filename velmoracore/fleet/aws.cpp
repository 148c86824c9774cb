// AWSNodeManager: worker nodes on EC2 through the AWS SDK. Every operation makes its own session
// and EC2 client (one attempt per request, no retries), sends its requests and keeps nothing.
// The SDK is looked up at each call, so a caller (or a test) can replace its session class.
#include "fleet.hpp"
#include "velmoracore/support/cloud/aws_client.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/typed.hpp"

namespace fleet {
namespace {

using vmr::Check;
using vmr::Param;

constinit vmr::Import aws_cloud_auth{"velmoracore.skyspec", "AWSCloudAuth"};
constinit vmr::Import aws_fleet{"velmoracore.skyspec", "AWSFleet"};
constinit vmr::Import node_state{"velmoracore.skyspec", "NodeState"};
constinit vmr::Import cloud_instances{"velmoracore.skyspec", "CloudInstances"};
constinit vmr::Import instance_template{"velmoracore.skyspec", "InstanceTemplate"};
constinit vmr::Import object_meta_text{"velmoracore.util", "ObjectMetaTextUtil"};
constinit vmr::Import client_error{"botocore.exceptions", "ClientError"};
constinit vmr::Import client_config{"botocore.config", "Config"};
constinit vmr::Import json_dumps{"json", "dumps"};
constinit vmr::Import b64encode{"base64", "b64encode"};
constinit vmr::Import datetime_class{"datetime", "datetime"};
constinit vmr::Import get_logger{"logging", "getLogger"};
constinit vmr::Import logging_info{"logging", "INFO"};

constexpr const char* kGroupDescription = "Velmora AI security group";
constexpr const char* kAnyAddress = "0.0.0.0/0";
constexpr const char* kImageNamePattern = "VELMORA_AI_*";
constexpr const char* kStatusOkWaiter = "instance_status_ok";
// Owners of machine images offered as node templates when the configuration names none: the
// marketplace's publishing account (by its alias).
constexpr const char* kDefaultTrustedOwners = "aws-marketplace";
// A provider answer for a group that is not there (the lookup by filter answers with an empty list).
constexpr const char* kGroupNotFoundCodes[] = {"InvalidGroup.NotFound", "InvalidGroupId.NotFound"};

void require_aws(py::handle auth) { vmr::check_assert(vmr::is_instance(auth, aws_cloud_auth.get())); }

bool is_client_error(py::error_already_set& e) { return e.matches(client_error.get()); }

// One member of the "Error" part of an error reply, or None when the reply has no such part or member.
py::object error_member(py::error_already_set& e, const char* member) {
  py::object response = vmr::attr_or(e.value(), "response", py::none());
  if (!PyDict_Check(response.ptr())) return py::none();
  PyObject* error = PyDict_GetItemString(response.ptr(), "Error");
  if (!error || !PyDict_Check(error)) return py::none();
  PyObject* found = PyDict_GetItemString(error, member);
  return found ? py::reinterpret_borrow<py::object>(found) : py::object(py::none());
}

bool code_is(py::error_already_set& e, const char* code) {
  py::object found = error_member(e, "Code");
  return !found.is_none() && vmr::equal(found, py::str(code));
}

py::object result_error(py::handle msg) { return op_result.get()(py::arg("error") = true, py::arg("msg") = msg); }

py::object result_error_code(const char* code) {
  return op_result.get()(py::arg("error") = true, py::arg("error_code") = op_result_codes.get().attr(code));
}

py::list one(py::handle value) {
  py::list l;
  l.append(value);
  return l;
}

py::dict filter(const char* name, py::handle value) {
  py::dict f;
  f["Name"] = py::str(name);
  f["Values"] = one(value);
  return f;
}

// `mapping.get(key)` of a reply part, which must be a dictionary.
py::object member(py::handle mapping, const char* key) {
  if (!PyDict_Check(mapping.ptr())) vmr::raise(PyExc_TypeError, "Expected a dictionary in the reply, got %R", mapping.ptr());
  PyObject* v = PyDict_GetItemString(mapping.ptr(), key);
  return v ? py::reinterpret_borrow<py::object>(v) : py::object(py::none());
}

bool nonempty_text(py::handle v) { return PyUnicode_Check(v.ptr()) && PyUnicode_GET_LENGTH(v.ptr()) > 0; }

Py_ssize_t text_length(py::handle v) { return PyUnicode_Check(v.ptr()) ? PyUnicode_GET_LENGTH(v.ptr()) : 0; }

// Both network settings set: new groups and nodes go into that network instead of the default one.
bool custom_network(py::handle self) {
  py::object basecfg = self.attr("basecfg");
  return nonempty_text(basecfg.attr("network__aws_custom_vpc")) && nonempty_text(basecfg.attr("network__aws_custom_subnet"));
}

// botocore's debug records carry request parameters, user data (with the node's TLS key) among
// them: its loggers never run below INFO while this back-end talks to EC2.
void quiet_sdk_loggers() {
  py::handle info = logging_info.get();
  for (const char* name : {"botocore", "boto3", "urllib3"}) {
    py::object logger = get_logger.get()(py::str(name));
    if (vmr::compares(logger.attr("getEffectiveLevel")(), info, Py_LT)) logger.attr("setLevel")(info);
  }
}

// ---- sessions and clients ----------------------------------------------------------------------

py::object create_session(py::handle auth) {
  py::object session_class = vmr::live_attr("boto3", "Session");  // at each call: callers may replace it
  py::object profile = auth.attr("aws_profile");
  if (nonempty_text(profile)) return session_class(py::arg("profile_name") = profile);
  py::object key_id = auth.attr("aws_access_key_id");
  py::object secret = auth.attr("aws_secret_access_key");
  py::object token = auth.attr("aws_session_token");
  return session_class(py::arg("aws_access_key_id") = key_id, py::arg("aws_secret_access_key") = secret,
                       py::arg("aws_session_token") = token);
}

py::object get_client(py::handle self, py::handle region, py::handle auth) {
  const vmr::AwsClientSettings settings = vmr::aws_client_settings(self.attr("basecfg"));
  // The shared settings carry the proxies in a Config of their own; ours adds the retry rule.
  py::object proxies = settings.config.is_none() ? py::object(py::dict()) : py::object(settings.config.attr("proxies"));
  const bool verify = settings.verify;
  // One attempt in all: botocore's "max_attempts" counts the retries after the first attempt.
  py::dict retries;
  retries["total_max_attempts"] = py::int_(1);
  retries["mode"] = py::str("standard");
  py::object config = client_config.get()(py::arg("retries") = retries, py::arg("proxies") = proxies);
  py::object region_name = region.attr("name");
  quiet_sdk_loggers();

  py::object lock = state().client_lock;
  lock.attr("acquire")();  // the host's lock waits with the interpreter lock released
  py::object client;
  try {
    py::object session = self.attr("_create_session")(auth);
    client = session.attr("client")(py::str("ec2"), py::arg("region_name") = region_name, py::arg("config") = config,
                                    py::arg("verify") = py::bool_(verify));
  } VMR_PASS_FORCED_UNWIND catch (...) {
    lock.attr("release")();
    throw;
  }
  lock.attr("release")();
  return client;
}

// ---- the default network and the node security group ---------------------------------------------

py::object default_vpc_id(py::handle self, py::handle region, py::handle auth) {
  require_aws(auth);
  py::object client = get_client(self, region, auth);
  py::object reply = client.attr("describe_vpcs")(py::arg("Filters") = one(filter("isDefault", py::str("true"))));
  py::object vpcs = reply[py::str("Vpcs")];
  if (py::len(vpcs) == 0)
    vmr::raise(PyExc_LookupError,
               "The region %S has no default VPC: set aws_custom_vpc and aws_custom_subnet in the [network] section "
               "of core.conf to launch nodes there.",
               py::object(region.attr("name")).ptr());
  return vpcs[py::int_(0)][py::str("VpcId")];
}

void require_name(py::handle value, const char* what) {
  if (!nonempty_text(value)) vmr::raise(PyExc_ValueError, "%s must be a non-empty text, not %R", what, value.ptr());
}

py::object get_security_group_id(py::handle self, py::handle region, py::handle auth, py::handle name) {
  require_aws(auth);
  require_name(name, "The security group name");
  py::str not_exists = py::str("Security Group : ") + py::str(name) + py::str(" Not Exists");
  py::list filters = one(filter("group-name", name));
  if (custom_network(self)) filters.append(filter("vpc-id", self.attr("basecfg").attr("network__aws_custom_vpc")));
  return vmr::guard_exception(
      [&]() -> py::object {
        py::object client = get_client(self, region, auth);
        py::object reply = client.attr("describe_security_groups")(py::arg("Filters") = filters);
        py::object groups = member(reply, "SecurityGroups");
        if (!groups.is_none() && py::len(groups) > 0) return groups[py::int_(0)][py::str("GroupId")];
        log(self, "debug", not_exists);
        return py::none();
      },
      [&](py::error_already_set& e) -> py::object {
        // Only the provider's "not found" is a missing group; any other refusal (a missing
        // permission, expired credentials) is the caller's to see, and nothing gets created.
        if (!is_client_error(e)) throw;
        for (const char* code : kGroupNotFoundCodes) {
          if (code_is(e, code)) {
            log(self, "debug", not_exists);
            return py::none();
          }
        }
        log(self, "error", py::str("Could not look up the security group ") + py::str(name), true);
        throw;
      });
}

py::object create_security_group(py::handle self, py::handle region, py::handle auth, py::handle name) {
  require_aws(auth);
  require_name(name, "The security group name");
  py::object vpc_id = custom_network(self) ? py::object(self.attr("basecfg").attr("network__aws_custom_vpc"))
                                           : py::object(self.attr("_get_default_vpc_id")(region, auth));
  py::object client = get_client(self, region, auth);
  py::object reply = client.attr("create_security_group")(
      py::arg("Description") = py::str(kGroupDescription), py::arg("GroupName") = name, py::arg("VpcId") = vpc_id);
  log(self, "info", py::str("Security Group : ") + py::str(name) + py::str(" created"));
  return reply[py::str("GroupId")];
}

py::list list_inbound_rules(py::handle self, py::handle region, py::handle auth, py::handle security_group_id) {
  require_aws(auth);
  require_name(security_group_id, "The security group id");
  py::object client = get_client(self, region, auth);
  py::object reply =
      client.attr("describe_security_group_rules")(py::arg("Filters") = one(filter("group-id", security_group_id)));
  py::list rules;
  for (py::handle entry : reply[py::str("SecurityGroupRules")]) {
    if (vmr::truthy(entry[py::str("IsEgress")])) continue;
    rules.append(security_group_rule.get()(entry[py::str("FromPort")], entry[py::str("ToPort")],
                                           entry[py::str("IpProtocol")]));
  }
  return rules;
}

void add_inbound_rules(py::handle self, py::handle region, py::handle auth, py::handle security_group_id,
                       py::handle rules) {
  require_aws(auth);
  require_name(security_group_id, "The security group id");
  py::list permissions;
  for (py::handle rule : rules) {
    py::dict range;
    range["CidrIp"] = py::str(kAnyAddress);
    py::object description = rule.attr("description");
    if (!description.is_none()) range["Description"] = description;  // the SDK refuses None
    py::dict permission;
    permission["FromPort"] = rule.attr("from_port");
    permission["IpProtocol"] = rule.attr("ip_protocol");
    permission["ToPort"] = rule.attr("to_port");
    permission["IpRanges"] = one(range);
    permissions.append(permission);
  }
  py::object client = get_client(self, region, auth);
  client.attr("authorize_security_group_ingress")(py::arg("GroupId") = security_group_id,
                                                  py::arg("IpPermissions") = permissions);
}

// ---- node listing, stop, terminate ---------------------------------------------------------------

py::object catalogue_entry(py::handle instance_type) {
  for (py::handle entry : cloud_instances.get().attr("instance_type_list")) {
    if (vmr::equal(entry.attr("instance_type"), instance_type)) return py::reinterpret_borrow<py::object>(entry);
  }
  return py::none();
}

py::object node_of(py::handle region, py::handle d) {
  py::object entry = catalogue_entry(d[py::str("InstanceType")]);
  py::str state_name = py::str(d[py::str("State")][py::str("Name")]);
  py::object state_text = state_name.attr("capitalize")();
  py::object uuid = py::str("-"), name = py::str("-");
  py::object tags = member(d, "Tags");
  if (!tags.is_none()) {
    for (py::handle tag : tags) {
      py::object key = tag[py::str("Key")];
      if (vmr::equal(key, py::str("velmora_uuid"))) uuid = tag[py::str("Value")];
      else if (vmr::equal(key, py::str("Name"))) name = tag[py::str("Value")];
    }
  }
  // A stopped or terminated instance may come without its address fields: it is listed without an
  // address rather than hiding the user's other nodes.
  py::object address = member(d, "PublicDnsName");
  if (text_length(address) <= 4) address = member(d, "PrivateDnsName");
  if (address.is_none()) address = py::str("");
  py::object profile_name = py::none();
  py::object profile = member(d, "IamInstanceProfile");
  if (!profile.is_none()) profile_name = object_meta_text.get().attr("get_profile_name_from_arn")(profile[py::str("Arn")]);
  py::object key_pair_name = member(d, "KeyName");
  return aws_fleet.get()(py::arg("region") = region, py::arg("instance_id") = d[py::str("InstanceId")],
                         py::arg("instance_type_def") = entry, py::arg("uuid") = uuid, py::arg("name") = name,
                         py::arg("dns_address") = address, py::arg("state") = node_state.get().attr("from_value")(state_text),
                         py::arg("instance_profile_name") = profile_name, py::arg("key_pair_name") = key_pair_name);
}

py::list list_instances(py::handle self, py::handle region, py::handle auth, py::handle username) {
  require_aws(auth);
  // Nodes are listed per user: without a user name there is no filter to send, and an unfiltered
  // listing would hand out every node of the account.
  if (username.is_none()) vmr::raise(PyExc_ValueError, "Listing nodes needs the user name they are tagged with.");
  py::object client = get_client(self, region, auth);
  py::object reply =
      client.attr("describe_instances")(py::arg("Filters") = one(filter("tag:velmora_username", username)));
  py::list nodes;
  for (py::handle reservation : reply[py::str("Reservations")]) {
    for (py::handle d : reservation[py::str("Instances")]) nodes.append(node_of(region, d));
  }
  return nodes;
}

// The record of one instance, looked up by its id alone (no user filter: the caller names the
// instance), or None when the provider knows no instance of that id.
py::object find_instance(py::handle self, py::handle region, py::handle auth, py::handle instance_id) {
  require_aws(auth);
  require_name(instance_id, "The instance id");
  py::object client = get_client(self, region, auth);
  py::object reply = vmr::guard_exception(
      [&]() -> py::object { return client.attr("describe_instances")(py::arg("InstanceIds") = one(instance_id)); },
      [&](py::error_already_set& e) -> py::object {
        if (is_client_error(e) && (code_is(e, "InvalidInstanceID.NotFound") || code_is(e, "InvalidInstanceID.Malformed")))
          return py::none();
        throw;
      });
  if (reply.is_none()) return py::none();
  for (py::handle reservation : reply[py::str("Reservations")]) {
    for (py::handle d : reservation[py::str("Instances")])
      if (vmr::equal(d[py::str("InstanceId")], instance_id)) return node_of(region, d);
  }
  return py::none();
}

void stop_node(py::handle self, py::handle region, py::handle auth, py::handle instance_id) {
  require_aws(auth);
  require_name(instance_id, "The instance id");
  py::object client = get_client(self, region, auth);
  py::object reply = client.attr("stop_instances")(py::arg("InstanceIds") = one(instance_id), py::arg("Hibernate") = false,
                                                   py::arg("DryRun") = false, py::arg("Force") = true);
  log(self, "debug", py::str(reply));
}

void terminate_node(py::handle self, py::handle region, py::handle auth, py::handle instance_id) {
  require_aws(auth);
  require_name(instance_id, "The instance id");
  py::object client = get_client(self, region, auth);
  py::object reply =
      client.attr("terminate_instances")(py::arg("InstanceIds") = one(instance_id), py::arg("DryRun") = false);
  log(self, "debug", py::str(reply));
}

// ---- start and reboot --------------------------------------------------------------------------------

// Waits for the provider's status checks on one instance; a failed wait is logged and told to the
// caller as an error result naming the instance, which keeps running.
py::object wait_until_status_ok(py::handle self, py::handle client, py::handle instance_id, const char* after) {
  return vmr::guard_exception(
      [&]() -> py::object {
        log(self, "debug", py::str("Waiting until AWS states Worker Node is ready"));
        client.attr("get_waiter")(py::str(kStatusOkWaiter)).attr("wait")(py::arg("InstanceIds") = one(instance_id));
        log(self, "debug", py::str("AWS stated Worker Node is ready"));
        return py::none();
      },
      [&](py::error_already_set& e) -> py::object {
        log(self, "error", py::str("AWS wait failed."), true);
        py::str details = py::str("The instance {} was {} and is still running, but AWS did not report it ready: {}")
                              .format(instance_id, py::str(after), py::str(e.value()));
        return op_result.get()(py::arg("error") = true, py::arg("msg") = py::str("AWS wait failed."),
                               py::arg("details") = details);
      });
}

py::object start_node(py::handle self, py::handle region, py::handle auth, py::handle instance_id,
                      bool wait_until_cloud_provider_ready, bool reboot) {
  require_aws(auth);
  require_name(instance_id, "The instance id");
  py::object client = get_client(self, region, auth);
  py::object reply = client.attr(reboot ? "reboot_instances" : "start_instances")(
      py::arg("InstanceIds") = one(instance_id), py::arg("DryRun") = false);
  log(self, "debug", py::str(reply));
  if (wait_until_cloud_provider_ready) {
    py::object failed = wait_until_status_ok(self, client, instance_id, reboot ? "rebooted" : "started");
    if (!failed.is_none()) return failed;
  }
  return op_result.get()(py::arg("success") = true);
}

// ---- the launch -------------------------------------------------------------------------------------------

py::str settings_text(py::handle instance_config) {
  py::object json_text = json_dumps.get()(instance_config.attr("launch_instance_settings"));
  return py::str(b64encode.get()(json_text.attr("encode")("utf-8")).attr("decode")("ascii"));
}

py::dict tag(const char* key, py::handle value) {
  py::dict t;
  t["Key"] = py::str(key);
  t["Value"] = value;
  return t;
}

// An instance that runs but cannot be used: the log and the result name it and say it still runs,
// so the user can inspect or terminate it.
py::object unusable_instance(py::handle self, py::handle instance_id, py::str reason) {
  py::str still_running = py::str("The instance {} was launched and is still running; inspect or terminate it.")
                              .format(instance_id);
  log(self, "error", reason + py::str("\n") + still_running);
  return py::make_tuple(py::none(), op_result.get()(py::arg("error") = true, py::arg("msg") = reason,
                                                    py::arg("details") = still_running));
}

py::object launch(py::handle self, py::handle region, py::handle auth, py::handle instance_type_def,
                  py::handle instance_config, py::handle security_group_id, py::handle username, bool dry_run,
                  bool wait_until_cloud_provider_ready) {
  require_aws(auth);
  // Instances are found again by their user's tag: one without it would run unseen.
  if (!nonempty_text(username))
    return py::make_tuple(py::none(), result_error(py::str("A node is launched for a user: the user name is missing.")));
  return vmr::guard_exception(
      [&]() -> py::object {
        py::object client = get_client(self, region, auth);
        py::str settings = settings_text(instance_config);
        py::object basecfg = self.attr("basecfg");
        py::object seconds = basecfg.attr("development_settings__profiler_node_second");
        py::str profiler_code("");
        if (vmr::compares(seconds, py::int_(0), Py_GT)) {
          log(self, "warning", py::str("Profiler requested! Node will run profiler for {} seconds and quit").format(seconds));
          profiler_code = py::str("echo '{}' > /home/ubuntu/.velmora/profile.requested").format(seconds);
        }
        py::str user_data = py::str("#!/bin/bash\n") + py::str("\n") + profiler_code +
                            py::str("\nsh /home/ubuntu/.velmora/prepare_fleet.sh ") + settings + py::str("\n\n");
        py::object subnet = basecfg.attr("network__aws_custom_subnet");
        py::object subnet_id = text_length(subnet) > 9 ? subnet : py::str("");

        py::dict ebs;
        ebs["VolumeSize"] = instance_config.attr("disk_size");
        ebs["VolumeType"] = py::str("gp3");
        py::dict device;
        device["DeviceName"] = py::str("/dev/sda1");
        device["Ebs"] = ebs;
        // Values the SDK cannot take are left out: no key pair, no group (a dry run whose group
        // does not exist yet), a node without uuid or name.
        py::list tags;
        py::object uuid = instance_config.attr("uuid"), name = instance_config.attr("name");
        if (!uuid.is_none()) tags.append(tag("velmora_uuid", uuid));
        if (!name.is_none()) tags.append(tag("Name", name));
        tags.append(tag("velmora_username", username));
        py::dict tag_spec;
        tag_spec["ResourceType"] = py::str("instance");
        tag_spec["Tags"] = tags;
        py::dict profile;
        profile["Name"] = instance_config.attr("get_safe_instance_profile_name")();

        py::dict request;
        request["BlockDeviceMappings"] = one(device);
        request["DryRun"] = py::bool_(dry_run);
        request["ImageId"] = instance_config.attr("instance_template").attr("instance_template_id");
        request["InstanceType"] = instance_type_def.attr("instance_type");
        py::object key_pair_name = instance_config.attr("key_pair_name");
        if (!key_pair_name.is_none()) request["KeyName"] = key_pair_name;
        request["MaxCount"] = py::int_(1);
        request["MinCount"] = py::int_(1);
        request["UserData"] = user_data;
        if (!none_or_empty(security_group_id)) request["SecurityGroupIds"] = one(security_group_id);
        request["IamInstanceProfile"] = profile;
        request["SubnetId"] = subnet_id;
        request["TagSpecifications"] = one(tag_spec);

        py::object reply = client.attr("run_instances")(**request);
        log(self, "debug", py::str("Launch Worker Node response:\n ") + py::str(reply));
        py::object instance = reply[py::str("Instances")][py::int_(0)];
        py::object instance_id = instance[py::str("InstanceId")];

        py::object address = instance[py::str("PublicDnsName")];
        if (text_length(address) <= 4) {
          address = instance[py::str("PrivateDnsName")];
          if (text_length(address) <= 5)
            return unusable_instance(
                self, instance_id,
                py::str("Could not receive a public or private dns address from AWS.\n\nIf you are using a custom VPC "
                        "please make sure you have connectivity (e.g. using AWS VPC)"));
          log(self, "info",
              py::str("Using private dns address: ") + py::str(address) +
                  py::str("\n** Please make sure your computer has private network connectivity, such as AWS VPN setup **"));
        }
        py::object node = aws_fleet.get()(
            py::arg("region") = region, py::arg("instance_id") = instance_id, py::arg("instance_type_def") = instance_type_def,
            py::arg("uuid") = uuid, py::arg("name") = name,
            py::arg("dns_address") = address, py::arg("state") = node_state.get().attr("STARTING"),
            py::arg("key_pair_name") = key_pair_name);
        if (wait_until_cloud_provider_ready) {
          py::object failed = wait_until_status_ok(self, client, instance_id, "launched");
          if (!failed.is_none()) return unusable_instance(self, instance_id, py::str(failed.attr("msg")) + py::str(" ") +
                                                                                 py::str(failed.attr("details")));
        }
        return py::make_tuple(node, op_result.get()(py::arg("success") = true));
      },
      [&](py::error_already_set& e) -> py::object {
        if (!is_client_error(e)) throw;
        if (code_is(e, "DryRunOperation")) return py::make_tuple(py::none(), result_error_code("DRY_RUN_OPERATION"));
        if (code_is(e, "OptInRequired")) {
          log(self, "error", py::str("Exception occurred when launching node"), true);
          return py::make_tuple(py::none(), result_error_code("OPT_IN_REQUIRED"));
        }
        log(self, "error", py::str("Exception occurred when tyring to launch node"), true);
        py::object message = error_member(e, "Message");
        return py::make_tuple(py::none(), result_error(message.is_none() ? py::str(e.value()) : message));
      });
}

// ---- key pairs ---------------------------------------------------------------------------------------------

py::object create_key_pair(py::handle self, py::handle region, py::handle auth, py::handle key_pair_name,
                           py::handle username) {
  require_aws(auth);
  if (!nonempty_text(key_pair_name))
    return py::make_tuple(py::none(), result_error(py::str("A key pair needs a name.")));
  return vmr::guard_exception(
      [&]() -> py::object {
        py::object client = get_client(self, region, auth);
        py::list tags;
        if (!username.is_none()) tags.append(tag("velmora_username", username));  // the SDK refuses None
        py::dict spec;
        spec["ResourceType"] = py::str("key-pair");
        spec["Tags"] = tags;
        py::dict request;
        request["KeyName"] = key_pair_name;
        if (py::len(tags) > 0) request["TagSpecifications"] = one(spec);
        py::object reply = client.attr("create_key_pair")(**request);
        return py::make_tuple(reply[py::str("KeyMaterial")], op_result.get()(py::arg("success") = true));
      },
      [&](py::error_already_set& e) -> py::object {
        if (!is_client_error(e)) throw;
        log(self, "error",
            py::str("Exception occurred when tyring to create key_pair_name: ") + py::str(key_pair_name) +
                py::str(" username: ") + py::str(username),
            true);
        py::object message = error_member(e, "Message");
        py::object msg = message.is_none() ? py::object(py::str(e.value())) : message;
        if (code_is(e, "UnauthorizedOperation"))
          return py::make_tuple(py::none(), op_result.get()(py::arg("error") = true, py::arg("msg") = msg,
                                                            py::arg("error_code") = op_result_codes.get().attr(
                                                                "UNAUTHORIZED_OPERATION")));
        return py::make_tuple(py::none(), result_error(msg));
      });
}

void delete_key_pair(py::handle self, py::handle region, py::handle auth, py::handle key_pair_name) {
  require_aws(auth);
  require_name(key_pair_name, "The key pair name");
  py::object client = get_client(self, region, auth);
  client.attr("delete_key_pair")(py::arg("KeyName") = key_pair_name);
}

// ---- machine-image templates -------------------------------------------------------------------------------

// The owner accounts (or owner aliases) whose images may be offered as node templates: setting
// `trusted_image_owners` of section `cloud`, a comma-separated list.
py::list trusted_owners(py::handle self) {
  py::object text = vmr::guard_exception(
      [&]() -> py::object { return self.attr("basecfg").attr("_get")("cloud", "trusted_image_owners"); },
      [&](py::error_already_set&) -> py::object { return py::str(kDefaultTrustedOwners); });
  if (!PyUnicode_Check(text.ptr())) text = py::str(kDefaultTrustedOwners);
  py::list owners;
  for (py::handle part : py::str(text).attr("split")(",")) {
    py::object owner = part.attr("strip")();
    if (vmr::truthy(owner)) owners.append(owner);
  }
  return owners;
}

bool trusted(py::handle image, py::handle owners) {
  for (const char* field : {"OwnerId", "ImageOwnerAlias"}) {
    py::object owner = member(image, field);
    if (!owner.is_none() && vmr::contains(owners, owner)) return true;
  }
  return false;
}

py::list list_templates(py::handle self, py::handle region, py::handle auth, bool is_public) {
  require_aws(auth);
  py::object client = get_client(self, region, auth);
  py::list filters = one(filter("name", py::str(kImageNamePattern)));
  if (is_public) filters.append(filter("is-public", py::str("true")));
  py::object reply = client.attr("describe_images")(py::arg("Filters") = filters);
  py::list templates;
  py::object images = member(reply, "Images");
  if (images.is_none()) return templates;
  py::list owners = trusted_owners(self);
  for (py::handle image : images) {
    if (!trusted(image, owners)) continue;
    py::object created = datetime_class.get().attr("fromisoformat")(image[py::str("CreationDate")]);
    created = created.attr("replace")(py::arg("tzinfo") = py::none());
    py::object product_code = py::none();
    py::object codes = member(image, "ProductCodes");
    if (PyList_Check(codes.ptr()) && py::len(codes) > 0) product_code = codes[py::int_(0)][py::str("ProductCodeId")];
    py::object made = instance_template.get().attr("create_from")(
        py::arg("image_template_id") = image[py::str("ImageId")], py::arg("image_template_name") = image[py::str("Name")],
        py::arg("creation_date") = created, py::arg("region") = region, py::arg("product_code_id") = product_code);
    if (!made.is_none()) templates.append(made);
  }
  return templates;
}

void init(py::handle self) { node_manager_init(self); }

}  // namespace

void add_aws(vmr::ModuleContext& ctx) {
  py::object base = ctx.module().attr("FleetManager");
  const Param self{"self"}, region{"region", "CloudRegionDef"}, auth{"auth", "AWSCloudAuth"};
  vmr::ClassBuilder(ctx, "AWSNodeManager", py::make_tuple(base))
      .attr("__doc__", py::str("Worker nodes on EC2 through the AWS SDK: a new session and EC2 client for every "
                               "operation, made one at a time under aws_node_manager_client_lock."))
      .method({"__init__", {self}, nullptr, vmr::typed<init>(), "Takes the configuration and the logger."})
      .static_method({"_create_session", {auth}, "Session", vmr::typed<create_session>(),
                      "A new SDK session: of the named profile when one is set, else from the keys and token."})
      .method({"_get_client", {self, region, auth}, "BaseClient", vmr::typed<get_client>(),
               "A new EC2 client for the region: one attempt per request, the configured proxies and "
               "certificate check."})
      .method({"list_instance_templates", list_templates_params(), "List[InstanceTemplate]",
               vmr::typed<list_templates>(),
               "The node machine images of trusted owners in the region, as templates, in the provider's order."})
      .method({"_launch_node",
               {self, region, {"auth", "AWSCloudAuth"}, {"instance_type_def", "CloudInstanceTypeDef"},
                {"instance_config", "CloudInstanceConfig"}, {"security_group_id", "Optional[str]", nullptr, Check::text},
                {"username", "Optional[str]", nullptr, Check::text}, {"dry_run", "bool", "False"},
                {"wait_until_cloud_provider_ready", "bool", "False"}},
               "Tuple[Optional[Fleet], OPResult]", vmr::typed<launch>(),
               "Launches one EC2 instance with its disk, tags, profile and start-up script; gives its record and "
               "the outcome. An instance that runs but cannot be used is named in the error result."})
      .method({"list_instances", list_instances_params(), "List[Fleet]", vmr::typed<list_instances>(),
               "The user's EC2 nodes in the region (every state); refused without a user name."})
      .method({"start_node", start_node_params(), "OPResult", vmr::typed<start_node>(),
               "Starts (or reboots) an instance; a failed wait for its status checks is an error result."})
      .method({"stop_node", instance_id_params(), nullptr, vmr::typed<stop_node>(), "Stops an instance (forced, no hibernation)."})
      .method({"terminate_node", instance_id_params(), nullptr, vmr::typed<terminate_node>(), "Terminates an instance."})
      .method({"find_instance", instance_id_params(), "Optional[AWSFleet]", vmr::typed<find_instance>(),
               "The record of the instance of that id (whoever it was launched for), or None when there is none."})
      .method({"create_key_pair", create_key_pair_params(), "Tuple[Optional[str], OPResult]",
               vmr::typed<create_key_pair>(), "Creates a key pair tagged with the user; gives its private key text."})
      .method({"delete_key_pair", delete_key_pair_params(), nullptr, vmr::typed<delete_key_pair>(), "Deletes a key pair."})
      .method({"_get_default_vpc_id", {self, region, auth}, "str", vmr::typed<default_vpc_id>(),
               "The id of the region's default VPC; a clear error naming the region when it has none."})
      .method({"_get_security_group_id", group_name_params(), "Optional[str]", vmr::typed<get_security_group_id>(),
               "The id of the security group of that name, or None when the provider has none; other "
               "refusals reach the caller."})
      .method({"_create_security_group", group_name_params(), "str", vmr::typed<create_security_group>(),
               "Creates the node security group in the custom or default VPC; gives its id."})
      .method({"_list_inbound_security_group_rules", group_id_params(), "List[SecurityGroupRule]",
               vmr::typed<list_inbound_rules>(), "The group's inbound rules, in the provider's order."})
      .method({"_add_inbound_security_group_rules", add_rules_params(), nullptr, vmr::typed<add_inbound_rules>(),
               "Opens the rules to every address, all in one request."})
      .build();
}

}  // namespace fleet
