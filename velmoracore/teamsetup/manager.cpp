// TeamsetupManager: keeps the organisation configuration cache up to date. The cache is trusted
// while the hash stored in core.conf still matches it and the refresh interval has not passed
// since the last online check; otherwise it is refreshed from S3.
#include "teamsetup.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/function.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/typed.hpp"

namespace teamsetup {
namespace {

// Decides whether the cached organisation configuration can be used and, when it cannot, downloads
// a new one and swaps it in. State lives in attributes of the Python object: configure builds the
// cloud manager, reader and writer, reads the cache, checks the stamps in basecfg and runs the
// online refresh if they fail. The refresh gathers the texts in memory first and writes
// afterwards, so a failed download costs nothing. Cached texts are handed out by the reader, which
// exists only once configure has run with a cloud account.
constinit vmr::Import parse_error{"configparser", "Error"};

void debug(py::handle self, py::handle text) { self.attr("logger").attr("debug")(text); }
void debug(py::handle self, const char* text) { debug(self, py::str(text)); }

bool empty_text(py::handle v) { return v.is_none() || !vmr::truthy(v); }

// PyFloat_AsDouble returns -1.0 both for a real -1.0 and for a failure, so the pending Python
// error is what tells them apart.
double as_double(py::handle v) {
  const double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred()) vmr::rethrow();
  return d;
}

double now() {
  py::object t = vmr::live_attr("time", "time")();  // looked up per call so tests can set the clock
  return as_double(t);
}

// The class is looked up through the module at each call, so a replacement set there is used here
// too.
py::object new_reader(py::handle self) {
  return module_attr("TeamsetupReader")(self.attr("_environment"), self.attr("_config_dir"));
}

void manager_init(py::handle self, py::handle environment, py::handle basecfg, py::handle skycfg_manager) {
  self.attr("logger") = teamsetup_logger();
  self.attr("_environment") = environment;
  self.attr("_basecfg") = basecfg;
  self.attr("skycfg_manager") = skycfg_manager;
  self.attr("_config_dir") = basecfg.attr("get_config_dir")();
  self.attr("configured") = py::bool_(false);
  self.attr("_teamsetup_cloud_manager") = py::none();
  self.attr("_reader") = py::none();
  self.attr("_writer") = py::none();
  // Read once: a default cloud account chosen later is not seen by this object.
  self.attr("_cloud_config") = skycfg_manager.attr("get_default_skycfg")();
  // Why the last refresh did not replace the cache (a download failure or a refused text), or None.
  self.attr("refresh_error") = py::none();
}

bool has_org_config(py::handle self) {
  // The tests run from outside in: without a cloud account or a reader there is nothing to ask,
  // and org_config cannot be read from a None reader.
  if (py::object(self.attr("_cloud_config")).is_none()) return false;
  py::object reader = self.attr("_reader");
  return !reader.is_none() && !py::object(reader.attr("org_config")).is_none();
}

py::object get_config_text_list(py::handle self, py::handle conf_type_value) {
  // The flag also guards the None reader, as it turns true only at the end of configure. Without a
  // cloud account configure returns earlier, so this still raises.
  if (!vmr::truthy(self.attr("configured"))) vmr::raise(PyExc_OSError, "You must configure TeamsetupManager first.");
  return self.attr("_reader").attr("get_config_text_list")(conf_type_value);
}

// Missing stamps, a mismatched hash, a check in the future and an expired interval each give
// false, which sends configure online. The reader must be set before the call.
bool configs_are_valid(py::handle self) {
  py::object cfg = self.attr("_basecfg");
  py::object stored_hash = cfg.attr("org_config__hash_value");
  if (empty_text(stored_hash)) return false;
  py::object last = cfg.attr("org_config__last_check_date");
  if (last.is_none() || !vmr::truthy(last)) return false;
  // The stored date goes into the hash, just as when the stamp was made, so the hash vouches for
  // the date as well as for the cache.
  py::object hash = self.attr("_reader").attr("generate_hash")(last);
  if (!vmr::equal(hash, stored_hash)) {
    debug(self, "Offline Config hashes does not match.");
    return false;
  }
  // Both times are in seconds: a check at 1000 seen at 4600 gives 3600 / 60 = 60.0 minutes.
  const double minutes = (now() - as_double(last)) / 60.0;
  // A clock set back since the check would otherwise keep the cache for as long as it lags.
  if (minutes < 0) {
    debug(self, "Offline Config is not valid: the last online org config check lies in the future.");
    return false;
  }
  py::object interval = cfg.attr("org_config__refresh_interval_in_minutes");
  // Strictly greater: with an interval of 60, exactly 60.0 minutes still passes and 60.1 does not.
  if (vmr::compares(py::float_(minutes), interval, Py_GT)) {
    debug(self, py::str("Offline Config is not valid ") + py::str(interval) +
                    py::str(" minutes passed from last online org config."));
    return false;
  }
  debug(self, "Offline Config is valid. Hash matched.");
  return true;
}

void set_basecfg_for_last_check(py::handle self) {
  // One clock reading serves both stamps; a second reading would store a hash that does not belong
  // to the stored date.
  py::float_ check_date_ts(now());
  py::object cfg = self.attr("_basecfg");
  cfg.attr("org_config__last_check_date") = check_date_ts;
  cfg.attr("org_config__hash_value") = self.attr("_reader").attr("generate_hash")(check_date_ts);
}

// A refresh that cannot complete leaves the cache and the stamps alone: the next configure tries again.
void keep_cache(py::handle self, const char* level, py::handle reason, const char* why) {
  // Holds the exception object itself, not its text.
  self.attr("refresh_error") = reason;
  self.attr("logger").attr(level)(
      py::str(why) + py::str(": ") + py::str(reason) +
      py::str(". The cached organisation configuration stays in use; the refresh is tried again at the next configure."));
}

// What one configuration type will have in the new cache, collected in memory until every download
// has succeeded.
struct TypeTexts {
  py::object conf_type;
  py::list uris;
  py::list texts;
};

void configure_online(py::handle self) {
  debug(self, "Started configuring OrganizationConfig ");
  py::object cloud = self.attr("_teamsetup_cloud_manager");
  py::object environment = self.attr("_environment");
  py::object download_error = module_attr("OrgConfigDownloadError");
  py::object org_config_text;
  try {
    org_config_text = cloud.attr("fetch_my_org_config_text")();
  } catch (py::error_already_set& e) {
    if (!e.matches(download_error)) throw;
    keep_cache(self, "warning", e.value(), "Could not download the organisation configuration");
    return;
  }
  // An empty answer is a completed check, not a failure: the check is stamped and refresh_error
  // stays None.
  if (empty_text(org_config_text)) {
    self.attr("_reader").attr("clean_up")();
    set_basecfg_for_last_check(self);
    debug(self, "Finished configuring OrganizationConfig. There is no org config");
    return;
  }
  // The downloaded text is parsed, and its addresses read, before anything of the cache is replaced.
  std::vector<TypeTexts> types;
  try {
    py::object candidate = module_attr("Teamsetup")(environment, org_config_text);
    py::list supported = environment.attr("supported_conf_types")();
    for (py::handle t : supported) {
      TypeTexts entry{py::reinterpret_borrow<py::object>(t), py::list(), py::list()};
      // Reading an address can fail as well, because "%" substitution happens on get; its error
      // derives from the same parser error, so the loop shares the try block.
      py::object uri_list = candidate.attr("get_uri_list")(entry.conf_type);
      if (!uri_list.is_none()) entry.uris = py::list(uri_list);
      // A type without addresses is kept with empty lists, so the writer is still called for it
      // below.
      types.push_back(std::move(entry));
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(parse_error.get())) throw;
    keep_cache(self, "error", e.value(), "The organisation configuration downloaded is not valid and was refused");
    return;
  }
  for (TypeTexts& entry : types) {
    for (py::handle u : entry.uris) {
      py::object uri = py::reinterpret_borrow<py::object>(u);
      py::object config_text;
      try {
        config_text = cloud.attr("fetch_config_text")(uri);
      } catch (py::error_already_set& e) {
        if (!e.matches(download_error)) throw;
        keep_cache(self, "warning", e.value(), "Could not download a configuration text of the organisation configuration");
        // Texts already fetched are dropped: if the second of three fails, the first is not
        // written either.
        return;
      }
      // An empty or non-text result only skips that address: for a, b, c with b empty, the texts
      // are a and c, in that order.
      if (PyUnicode_Check(config_text.ptr()) && vmr::truthy(config_text)) entry.texts.append(config_text);
      else self.attr("logger").attr("warning")(py::str("Org Config not found in uri: ") + py::str(uri));
    }
  }
  py::object writer = self.attr("_writer");
  // Errors from here on reach the caller, and the stamps are renewed only after the writes and the
  // re-read have succeeded.
  writer.attr("write_org_config")(org_config_text);
  for (TypeTexts& entry : types) writer.attr("write")(entry.conf_type, entry.texts);
  // A new reader: the one that read the former cache still holds the lists of types now empty.
  py::object reader = new_reader(self);
  // Must be set before stamping, since the hash is taken from the object's current reader.
  self.attr("_reader") = reader;
  reader.attr("read_all")();
  set_basecfg_for_last_check(self);
  if (py::object(reader.attr("org_config")).is_none()) {
    debug(self, "Finished configuring OrganizationConfig. There is no org config. Probably it is empty");
    return;
  }
  debug(self, "Finished configuring OrganizationConfig");
}

void configure(py::handle self) {
  // Clears the reason left by an earlier call, so a value found afterwards belongs to this one.
  self.attr("refresh_error") = py::none();
  py::object cloud_config = self.attr("_cloud_config");
  if (cloud_config.is_none()) {
    debug(self, "No Cloud Config exist. So no need to configure Org Config.");
    return;
  }
  self.attr("_teamsetup_cloud_manager") =
      module_attr("TeamsetupCloudManager")(cloud_config.attr("cloud_region_def"), cloud_config.attr("cloud_auth"));
  self.attr("_reader") = new_reader(self);
  self.attr("_writer") = module_attr("TeamsetupWriter")(self.attr("_environment"), self.attr("_config_dir"));
  bool readable = true;
  try {
    self.attr("_reader").attr("read_all")();
  } catch (py::error_already_set& e) {
    // A cache that cannot be parsed or decoded counts as no cache: the refresh replaces it.
    if (!e.matches(parse_error.get()) && !e.matches(PyExc_UnicodeError)) throw;
    py::object reason = e.value();
    self.attr("logger").attr("warning")(py::str("The cached organisation configuration cannot be read and is refreshed: ") +
                                        py::str(reason));
    // The failed reader may hold part of what it read, so it is discarded.
    self.attr("_reader") = new_reader(self);
    readable = false;
  }
  // An unreadable cache skips the stamp check altogether and goes straight to the refresh.
  if (!readable || !configs_are_valid(self)) configure_online(self);
  // Also reached when the refresh kept the cache, as keep_cache returns normally; an exception
  // that escapes skips it.
  self.attr("configured") = py::bool_(true);
}

}  // namespace

// The underscored methods expose single steps to Python, but configure calls the C++ functions
// directly, so overriding those methods in Python does not change what it does.
void add_manager(vmr::ModuleContext& ctx) {
  const vmr::Param self{"self"};
  vmr::ClassBuilder(ctx, "TeamsetupManager")
      .doc("The organisation configuration of one environment: decides at each configure whether the offline "
           "cache can be used or must be refreshed from S3, and hands out the cached texts of a type.")
      .method({"__init__",
               {self, {"environment", "VMREnvironment"}, {"basecfg", "Basecfg"}, {"skycfg_manager", "SkycfgManager"}},
               nullptr, vmr::typed<manager_init>(),
               "Stores the environment, the core configuration and the cloud account configurations; takes the "
               "configuration directory and the default cloud account once. Reads no cache, makes no call."})
      .method({"configure", {self}, nullptr, vmr::typed<configure>(),
               "Brings the cache up to date: used as it is while valid, else refreshed from S3. A refresh that "
               "cannot complete (download failure, refused text) keeps the cache and the stamps and is tried again "
               "at the next call; refresh_error then tells why."})
      .property("has_org_config", {"has_org_config", {self}, "bool", vmr::typed<has_org_config>(),
                                   "Whether an organisation configuration is cached and read."})
      .method({"get_config_text_list", {self, {"conf_type", "ConfType"}}, "Optional[List[str]]",
               vmr::typed<get_config_text_list>(),
               "The cached texts of the type in their order, or None; OSError before configure has run."})
      .method({"_configs_are_valid", {self}, "bool", vmr::typed<configs_are_valid>(),
               "Whether the stored hash matches the cache and the refresh interval has not passed (a last check "
               "in the future counts as passed)."})
      .method({"_configure", {self}, nullptr, vmr::typed<configure_online>(),
               "The online refresh: downloads org.conf and the texts it lists, then replaces the cache."})
      .method({"_set_basecfg_for_last_check", {self}, nullptr, vmr::typed<set_basecfg_for_last_check>(),
               "Stamps the time of this online check and the hash over it and the cache."})
      .build();
}

}  // namespace teamsetup
