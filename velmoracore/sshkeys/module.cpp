// KeyPairManager: the SSH key pairs worker nodes are launched with. A key pair lives in the cloud
// account under a name made of the region, the user and the month; its private key is a file of
// the same name in the configuration's key pairs folder.
#include <string>

#include "velmoracore/support/interop/classes.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/files.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/module.hpp"
#include "velmoracore/support/interop/state.hpp"
#include "velmoracore/support/interop/typed.hpp"

namespace sshkeys {
namespace {

constinit vmr::Import log_manager_glbl{"velmoracore.basecfg", "log_manager_glbl"};
constinit vmr::Import cloud_manager_class{"velmoracore.fleet", "CloudManager"};
constinit vmr::Import op_result{"velmoracore.bedrock", "OPResult"};
constinit vmr::Import error_codes{"velmoracore.bedrock", "OPResultErrorCode"};
constinit vmr::Import os_module{"os"};
constinit vmr::Import os_path{"os.path"};
constinit vmr::Import datetime_class{"datetime", "datetime"};
constinit vmr::Import uuid4{"uuid", "uuid4"};

constexpr const char* kStart = "velmora";
constexpr const char* kTempStart = "temp_velmora";
constexpr const char* kDeployKeyFile = "deploy_mgr2.pem";
constexpr const char* kDeployKeyName = "deploy_mgr2";
constexpr const char* kDeployKeyPath = "/home/ubuntu/.velmora/deploy_mgr2.pem";
constexpr const char* kPem = ".pem";
constexpr long kMaxTryCount = 10;
constexpr long kOwnerRead = 0400;
constexpr long kWindowsRemovable = 0777;

// The name starts are class constants, read through the class so a caller's change is seen.
py::object class_constant(const char* name) { return vmr::this_module().attr("KeyPairManager").attr(name); }

py::object logger_of(py::handle self) { return self.attr("logger"); }

bool is_windows() {
  // Looked up at each call: the outside helper decides, and tests stand in for Windows.
  return vmr::truthy(vmr::live_attr("velmoracore.util", "OSHelper").attr("is_windows")());
}

py::object success() { return op_result.get()(py::arg("success") = true); }

// A key pair name becomes a file name in the key pairs folder: it must stay one plain name there.
void check_key_pair_name(py::handle name) {
  vmr::check_text_arg(name, "key_pair_name");
  py::str text = py::reinterpret_borrow<py::str>(name);
  auto has = [&](py::str part) { return vmr::truthy(text.attr("__contains__")(part)); };
  const bool plain = vmr::truthy(text) && !text.equal(py::str(".")) && !text.equal(py::str("..")) &&
                     !has(py::str("/")) && !has(py::str("\\")) && !has(py::str("\0", 1)) && !has(py::str(":"));
  if (!plain)
    vmr::raise(PyExc_ValueError, "The key pair name %R cannot name a file in the key pairs folder", name.ptr());
}

// ---- names and paths -----------------------------------------------------------------------------

void init(py::handle self, py::handle key_pairs_dir) {
  self.attr("logger") = log_manager_glbl.get().attr("get_logger")();
  self.attr("cloud_manager") = cloud_manager_class.get()();
  self.attr("key_pairs_dir") = key_pairs_dir;
}

bool is_key_pair_temp(py::handle key_pair_name) {
  if (!PyUnicode_Check(key_pair_name.ptr()))
    vmr::raise(PyExc_TypeError, "The key pair name must be a text, not %s", Py_TYPE(key_pair_name.ptr())->tp_name);
  return vmr::truthy(key_pair_name.attr("startswith")(class_constant("TEMP_START_STR")));
}

py::object full_path(py::handle self, py::handle key_pair_name) {
  check_key_pair_name(key_pair_name);
  return os_path.get().attr("join")(self.attr("key_pairs_dir"), py::str(key_pair_name) + py::str(kPem));
}

py::str with_try_count(py::str prefix, long long try_count) {
  if (try_count == 1) return prefix;
  return py::str("{}_{}").format(prefix, try_count);
}

py::str prefix_for(py::handle region, py::handle username, long long year, long long month, bool is_temp) {
  py::object start = class_constant("START_STR");
  py::str end("");
  if (is_temp) {
    start = class_constant("TEMP_START_STR");
    end = py::str("_") + py::str(uuid4.get()());
  }
  return py::str("{}_{}_{}_{}_{}{}").format(start, region.attr("name"), username, year, month, end);
}

py::str latest_prefix(py::handle self, py::handle region, py::handle username, bool is_temp) {
  (void)self;
  py::object now = datetime_class.get().attr("now")();  // the machine's local time, read on every call
  return prefix_for(region, username, now.attr("year").cast<long long>(), now.attr("month").cast<long long>(), is_temp);
}

// The try number of a key file name of this prefix: 1 for "<prefix>.pem", n for "<prefix>_<n>.pem"
// (n from 2 on, no leading zero); 0 for any other name.
long try_number(const std::string& entry, const std::string& prefix) {
  const std::string pem = kPem;
  if (entry.size() < prefix.size() + pem.size() || entry.compare(0, prefix.size(), prefix) != 0 ||
      entry.compare(entry.size() - pem.size(), pem.size(), pem) != 0)
    return 0;
  const std::string middle = entry.substr(prefix.size(), entry.size() - prefix.size() - pem.size());
  if (middle.empty()) return 1;
  if (middle.size() < 2 || middle.size() > 4 || middle[0] != '_' || middle[1] == '0') return 0;
  long n = 0;
  for (std::size_t i = 1; i < middle.size(); ++i) {
    if (middle[i] < '0' || middle[i] > '9') return 0;
    n = n * 10 + (middle[i] - '0');
  }
  return n >= 2 ? n : 0;
}

// The first regular file of the folder (in the order the system lists them) named after this
// month's key pair: "<prefix>.pem" or "<prefix>_<n>.pem". Backups, folders and look-alikes with a
// longer month or user are passed over.
py::object file_which_starts_with(py::handle folder_path, py::str file_name_starts_with) {
  const std::string prefix = file_name_starts_with.cast<std::string>();
  py::object entries = os_module.get().attr("scandir")(folder_path);
  py::object found = py::none();
  try {
    for (py::handle entry : entries) {
      py::object name = entry.attr("name");
      if (!PyUnicode_Check(name.ptr())) continue;
      if (try_number(name.cast<std::string>(), prefix) == 0) continue;
      if (!vmr::truthy(entry.attr("is_file")(py::arg("follow_symlinks") = false))) continue;
      found = name;
      break;
    }
  } VMR_PASS_FORCED_UNWIND catch (...) {
    vmr::guard_exception([&] { entries.attr("close")(); }, [](py::error_already_set&) {});
    throw;
  }
  entries.attr("close")();
  return found;
}

py::object create_new_key_pair(py::handle self, py::handle region, py::handle auth, py::handle key_pair_name,
                               py::handle username) {
  return self.attr("cloud_manager").attr("create_key_pair")(region, auth, key_pair_name, username);
}

// ---- key pairs -------------------------------------------------------------------------------------

bool same_error_code(py::handle result, const char* member) {
  py::object code = result.attr("error_code");
  return !code.is_none() && vmr::equal(code, error_codes.get().attr(member));
}

// Writes the private key beside its final name (owner-only from the start), makes it read-only and
// moves it over. When that fails the key pair just made in the cloud is taken back, so neither an
// unusable pair nor a partial key file stays behind.
void save_key_file(py::handle self, py::handle region, py::handle auth, py::handle name, py::handle material,
                   py::handle path) {
  try {
    vmr::write_file_beside(path, material, kOwnerRead);
  } catch (py::error_already_set& e) {
    py::object logger = logger_of(self);
    logger.attr("error")(py::str("Could not save the private key of key_pair: ") + py::str(name) +
                             py::str(", deleting it from the cloud again"),
                         py::arg("exc_info") = true);
    vmr::guard_exception([&] { self.attr("cloud_manager").attr("delete_key_pair")(region, auth, name); },
                         [&](py::error_already_set&) {
                           logger.attr("error")(py::str("Could not delete key_pair from cloud : ") + py::str(name),
                                                py::arg("exc_info") = true);
                         });
    throw;
  }
}

py::object latest_name_and_path(py::handle self, py::handle region, py::handle auth, py::handle username,
                                bool is_temp) {
  py::object logger = logger_of(self);
  if (vmr::truthy(os_path.get().attr("exists")(kDeployKeyFile))) {
    logger.attr("warning")(py::str("Using the deploy key_pair ") + py::str(kDeployKeyName) +
                           py::str(": ") + py::str(kDeployKeyFile) + py::str(" is in the working folder"));
    return py::make_tuple(py::str(kDeployKeyName), py::str(kDeployKeyPath), success());
  }
  py::str prefix = self.attr("_get_latest_key_pair_name_prefix")(region, username, py::bool_(is_temp));
  check_key_pair_name(prefix);  // before any file or cloud call: a user name can hold separators
  py::object key_pairs_dir = self.attr("key_pairs_dir");
  py::object file_name = self.attr("_KeyPairManager__get_file_which_starts_with")(key_pairs_dir, prefix);
  if (!file_name.is_none()) {
    py::object path = os_path.get().attr("join")(key_pairs_dir, file_name);
    if (vmr::truthy(os_path.get().attr("exists")(path))) {
      // The file name is the key pair name and ".pem"; only that final ".pem" goes.
      py::str base = os_path.get().attr("basename")(path);
      py::str name = base[py::slice(0, py::len(base) - 4, 1)];
      logger.attr("debug")(py::str("Using key_pair from full_path : ") + py::str(path));
      return py::make_tuple(name, path, success());
    }
  }
  for (long try_count = 1; try_count <= kMaxTryCount; ++try_count) {
    py::object name = self.attr("_create_key_pair_name_with_try_count")(prefix, try_count);
    py::tuple made = self.attr("_create_new_key_pair")(region, auth, name, username);
    py::object material = made[0], result = made[1];
    if (vmr::truthy(result.attr("success")) && !material.is_none()) {
      py::object path = self.attr("_get_key_pair_full_path")(name);
      save_key_file(self, region, auth, name, material, path);
      logger.attr("debug")(py::str("Created key_pair and saved to full_path : ") + py::str(path));
      return py::make_tuple(name, path, success());
    }
    if (same_error_code(result, "UNAUTHORIZED_OPERATION")) return py::make_tuple(py::none(), py::none(), result);
  }
  vmr::raise(PyExc_SystemError, "Could not create a new key_pair. You already have %ld key_pairs being used",
             kMaxTryCount);
}

void delete_key_pair(py::handle self, py::handle region, py::handle auth, py::handle key_pair_name) {
  check_key_pair_name(key_pair_name);  // before anything is deleted, in the cloud or here
  py::object logger = logger_of(self);
  self.attr("cloud_manager").attr("delete_key_pair")(region, auth, key_pair_name);
  logger.attr("debug")(py::str("Deleted keypair from cloud : ") + py::str(key_pair_name));
  py::object path = self.attr("_get_key_pair_full_path")(key_pair_name);
  if (!vmr::truthy(os_path.get().attr("lexists")(path))) return;
  if (is_windows()) {
    vmr::guard_exception([&] { os_module.get().attr("chmod")(path, kWindowsRemovable); },
                         [&](py::error_already_set&) {
                           logger.attr("debug")(py::str("Could not chmod ") + py::str(path), py::arg("exc_info") = true);
                         });
  }
  os_module.get().attr("remove")(path);
  logger.attr("warning")(py::str("Deleted keypair from local path : ") + py::str(path));
}

}  // namespace
}  // namespace sshkeys

VMR_MODULE(sshkeys, "Key pair manager: the SSH key pairs of worker nodes and their private key files.", ctx) {
  using namespace sshkeys;
  const vmr::Param region{"region", "'CloudRegionDef'"};
  const vmr::Param auth{"auth", "'CloudAuth'"};
  const vmr::Param username{"username", "Optional[str]"};
  const vmr::Param key_pair_name{"key_pair_name", "str"};
  const vmr::Param is_temp{"is_temp", "bool"};
  vmr::ClassBuilder(ctx, "KeyPairManager")
      .attr("__doc__", py::str("Names, finds, creates and deletes the SSH key pairs nodes are launched with; each "
                               "private key is a file in the key pairs folder."))
      .attr("START_STR", py::str(kStart))
      .attr("TEMP_START_STR", py::str(kTempStart))
      .method({"__init__", {{"self"}, {"key_pairs_dir", "str"}}, nullptr, vmr::typed<init>(),
               "Takes the logger, a cloud manager of its own and the key pairs folder (neither made nor checked)."})
      .static_method({"is_key_pair_temp", {key_pair_name}, "bool", vmr::typed<is_key_pair_temp>(),
                      "True when the name is that of a temporary key pair (it begins with TEMP_START_STR)."})
      .method({"_get_key_pair_full_path", {{"self"}, key_pair_name}, "str", vmr::typed<full_path>(),
               "The path of the key pair's private key file: its name and \".pem\" in the key pairs folder."})
      .static_method({"_create_key_pair_name_with_try_count",
                      {{"key_pair_name_prefix", "str"}, {"try_count", "int"}}, "str", vmr::typed<with_try_count>(),
                      "The key pair name of a try: the prefix itself for the first, \"_<n>\" added from the second."})
      .method({"_get_latest_key_pair_name_prefix", {{"self"}, region, username, is_temp}, "str",
               vmr::typed<latest_prefix>(), "The key pair name prefix of the region and user for the current month."})
      .static_method({"_get_key_pair_name_prefix_for",
                      {region, username, {"year", "int"}, {"month", "int"}, is_temp}, "str", vmr::typed<prefix_for>(),
                      "The key pair name prefix of a region, user, year and month; a temporary one ends in a new "
                      "random UUID."})
      .static_method({"_KeyPairManager__get_file_which_starts_with",
                      {{"folder_path", "str"}, {"file_name_starts_with", "str"}}, "Optional[str]",
                      vmr::typed<file_which_starts_with>(),
                      "The first key file of the folder named after the prefix (\"<prefix>.pem\" or "
                      "\"<prefix>_<n>.pem\", regular files only), or None."})
      .method({"_create_new_key_pair", {{"self"}, region, auth, key_pair_name, {"username", "str"}},
               "Tuple[Optional[str], 'OPResult']", vmr::typed<create_new_key_pair>(),
               "Asks the cloud manager for a new key pair: its private key text (or None) and the outcome."})
      .method({"get_latest_key_pair_name_and_path", {{"self"}, region, auth, username, {"is_temp", "bool", "False"}},
               "Tuple[Optional[str], Optional[str], 'OPResult']", vmr::typed<latest_name_and_path>(),
               "The key pair a node launch should use, its private key file and the outcome: the deploy key, "
               "this month's key file, or a new key pair made in the cloud."})
      .method({"delete_key_pair", {{"self"}, region, auth, key_pair_name}, nullptr, vmr::typed<delete_key_pair>(),
               "Deletes the key pair in the cloud, then its private key file."})
      .build();
}
