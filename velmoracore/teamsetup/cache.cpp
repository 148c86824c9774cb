// The offline cache of the organisation configuration in the configuration directory:
//   org.conf                                   the organisation configuration text
//   teamsetup_files/<environment>/<type>_<n>.conf  the texts it points to, numbered from 1
// TeamsetupReaderWriter holds the paths, TeamsetupWriter writes, TeamsetupReader reads back and
// hashes what it read.
#include <cstdint>
#include <string>

#include "teamsetup.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/function.hpp"
#include "velmoracore/support/interop/typed.hpp"

namespace teamsetup {
namespace {

using vmr::Check;

// Keeps a local copy of the configuration as text files and exposes it through a writer and a
// reader that share one base for paths. The writer stores a type's texts as a run of numbered
// files, and the reader follows the same numbers until one is missing, so both depend on the same
// path functions and on numbering without gaps. Loading starts with org.conf, because the typed
// texts are read only when org_config is set. The reader's state lives in org_config, _config_dict
// and _ready: generate_hash loads when _ready is false, and clean_up resets all three before
// deleting files.
constinit vmr::Import abc_meta{"abc", "ABCMeta"};
constinit vmr::Import hashed_text{"velmoracore.util", "CoreTextUtil.get_hashed_text"};

constexpr const char* kFileName = "org.conf";
constexpr const char* kFilesDir = "teamsetup_files";

// ---- paths ----------------------------------------------------------------------------------------

void rw_init(py::handle self, py::handle environment, py::str config_dir) {
  self.attr("environment") = environment;
  self.attr("config_dir") = config_dir;
}

py::str org_config_path(py::handle self) { return join_path(self.attr("config_dir"), py::str(kFileName)); }

// Environments with different names keep their typed texts apart below one config_dir, but they
// share a single org.conf, since org_config_path does not involve the environment.
py::str config_folder(py::handle self) {
  return join_path(py::str(kFilesDir), self.attr("environment").attr("name_to_lower")());
}

py::str config_directory_full_path(py::handle self) { return join_path(self.attr("config_dir"), config_folder(self)); }

// The number is written without padding, so type name "core" and order 12 give "core_12.conf".
// cached_number takes this form apart again; change both together.
py::str config_file_name(py::handle conf_type_value, long long order) {
  py::str type_name = conf_type_value.attr("name_to_lower")();
  return py::str("{}_{}.conf").format(type_name, order);
}

py::str config_path(py::handle self, py::handle conf_type_value, long long order) {
  py::str folder = config_directory_full_path(self);
  // Reading goes through here as well, so asking for a path can leave an empty environment folder
  // behind. write_texts relies on this step and creates no folder itself.
  if (!path_exists(folder)) make_folders(folder);
  return join_path(folder, config_file_name(conf_type_value, order));
}

// ---- writer ---------------------------------------------------------------------------------------

void write_org_config(py::handle self, py::handle org_config_text) { write_text(org_config_path(self), org_config_text); }

// The order number of a cached file name of that type ("core_12.conf" gives 12), or 0 when the name
// is no such file (leading zeros included: the reader never reads those).
std::uint64_t cached_number(const std::string& name, const std::string& type_name) {
  const std::string head = type_name + "_", tail = ".conf";
  // The length test must come first. It leaves at least one character between head and tail, so
  // "core_.conf" gives 0, the subtraction cannot wrap, and digits[0] below has something to look
  // at.
  if (name.size() <= head.size() + tail.size() || name.compare(0, head.size(), head) != 0 ||
      name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
    return 0;
  const std::string digits = name.substr(head.size(), name.size() - head.size() - tail.size());
  if (digits[0] == '0') return 0;
  std::uint64_t n = 0;
  for (char c : digits) {
    // This also tells apart types whose names begin alike: for "core", the file
    // "core_extra_1.conf" leaves "extra_1", and its first letter gives 0. Zero is never above the
    // kept count, so remove_stale leaves that file alone.
    if (c < '0' || c > '9') return 0;
    // The bound is 1844674407370955160; ten times that plus a digit of 9 is 18446744073709551609,
    // which still fits in 64 bits. One more would not be certain to fit.
    if (n > (UINT64_MAX - 9) / 10) return UINT64_MAX;  // larger than any list
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// Files of the type numbered above the new list would be read with it (the reader takes every
// number from 1 up to the first gap): they go once the new ones are written.
void remove_stale(py::handle self, py::handle conf_type_value, std::uint64_t kept) {
  py::str folder = config_directory_full_path(self);
  // An empty list writes nothing, so config_path was not called and the folder may not exist. When
  // it does exist, kept is 0 and every file numbered for the type is removed.
  if (!path_exists(folder)) return;
  const std::string type_name = py::cast<std::string>(conf_type_value.attr("name_to_lower")());
  // folder_entries returns a finished list, so deleting inside the loop does not disturb a
  // directory walk in progress.
  for (py::handle entry : folder_entries(folder)) {
    py::object name = py::reinterpret_borrow<py::object>(entry);
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
    if (!utf8) {
      vmr::discard_ordinary_error();  // a name that is not UTF-8 is none of ours
      continue;
    }
    // With kept at 2, "core_2.conf" stays and "core_3.conf" goes.
    if (cached_number(std::string(utf8, static_cast<size_t>(size)), type_name) > kept) remove_file(join_path(folder, name));
  }
}

// Replaces a type's run of files in place. With three files cached and two new texts, numbers 1
// and 2 are overwritten and then 3 is deleted. An exception from a write leaves before the
// deletion, so higher-numbered files are still there in that case.
void write_texts(py::handle self, py::handle conf_type_value, py::handle config_text_list) {
  std::uint64_t order = 0;
  for (py::handle text : py::iter(config_text_list)) {
    py::object held = py::reinterpret_borrow<py::object>(text);
    // Counted up before use, so the first file is number 1 and after the loop the counter equals
    // the length of the list, which is what remove_stale takes as kept.
    ++order;
    write_text(config_path(self, conf_type_value, static_cast<long long>(order)), held);
  }
  remove_stale(self, conf_type_value, order);
}

// ---- reader ---------------------------------------------------------------------------------------

void reader_init(py::handle self, py::handle environment, py::str config_dir) {
  rw_init(self, environment, config_dir);
  self.attr("org_config") = py::none();
  // False makes the first generate_hash load the cache; get_config_text_list does not look at this
  // flag.
  self.attr("_ready") = py::bool_(false);
  self.attr("_config_dict") = py::dict();
}

// A missing file gives None and an empty one gives an empty string. read_org_config treats the two
// alike, while read_configs keeps an empty text as an entry of its list.
py::object read_file(py::str file_path) {
  if (!path_exists(file_path)) return py::none();
  return read_text(file_path);
}

// read_configs stores and get_config_text_list looks up through this one function, so the keys
// agree as long as both keep using it.
py::object dict_key(py::handle conf_type_value) { return conf_type_value.attr("name_to_lower")(); }

void read_org_config(py::handle self) {
  py::object text = read_file(org_config_path(self));
  if (text.is_none() || !vmr::truthy(text)) return;
  // Parsed before it is kept: a failing parse leaves org_config as it was.
  py::object parsed = module_attr("Teamsetup")(self.attr("environment"), text);
  self.attr("org_config") = parsed;
}

void read_configs(py::handle self) {
  // Typed files on disk are ignored while no org.conf has been parsed.
  if (py::object(self.attr("org_config")).is_none()) return;
  // This is the dictionary held by the object, not a copy, so the assignments below are visible on
  // self.
  py::dict held = self.attr("_config_dict");
  py::list types = self.attr("environment").attr("supported_conf_types")();
  for (py::handle type : types) {
    py::object conf_type_value = py::reinterpret_borrow<py::object>(type);
    py::list texts;
    // The first missing number ends the type: with files 1, 2 and 4 present, the list holds two
    // texts and number 4 is not reached.
    for (long long order = 1;; ++order) {
      py::str path = config_path(self, conf_type_value, order);
      if (!path_exists(path)) break;
      texts.append(read_file(path));
    }
    // A type without files adds no entry, so a lookup after a first read answers None for it
    // instead of an empty list.
    if (py::len(texts) > 0) held[dict_key(conf_type_value)] = texts;
  }
}

void read_all(py::handle self) {
  read_org_config(self);
  read_configs(self);
  // Set last: when reading or parsing raises, the flag is not switched on, and a generate_hash on
  // a fresh reader tries the load again.
  self.attr("_ready") = py::bool_(true);
}

// Does not trigger a load, so before read_all the answer is None. The list returned is the one
// generate_hash walks, so a caller that changes it also changes the hash.
py::object get_config_text_list(py::handle self, py::handle conf_type_value) {
  py::dict held = self.attr("_config_dict");
  py::object key = dict_key(conf_type_value);
  if (!held.contains(key)) return py::none();
  return held[key];
}

py::object generate_hash(py::handle self, double time_stamp) {
  // Loads once. Later changes on disk do not show in the hash until read_all is called or clean_up
  // resets the flag.
  if (!vmr::truthy(self.attr("_ready"))) read_all(self);
  // The shortest text that reads back as the same number: the form core.conf stores it in.
  py::list parts;
  // The value arrives as a double, so a time stamp of 10 contributes "10.0".
  parts.append(py::repr(py::float_(time_stamp)));
  py::object org_config = self.attr("org_config");
  // Without an org.conf text the hash covers the time stamp alone, even if typed texts are held.
  if (!org_config.is_none()) {
    py::object text = org_config.attr("teamsetup_text");
    if (!text.is_none() && vmr::truthy(text)) {
      parts.append(text);
      py::dict held = self.attr("_config_dict");
      // Dictionaries keep insertion order, so after a first load the texts follow the order of
      // supported_conf_types and, within a type, the file numbers. Another order, or a separator
      // in the join below, would give a different hash for the same content.
      for (auto item : held)
        for (py::handle t : py::iter(item.second)) parts.append(t);
    }
  }
  py::object whole = py::str("").attr("join")(parts);
  return hashed_text.get()(whole);
}

void clean_up(py::handle self) {
  // Memory is reset before any file is touched, so a failing deletion still leaves a reader that
  // has forgotten its content and will load again.
  self.attr("org_config") = py::none();
  self.attr("_ready") = py::bool_(false);
  // Cleared in place: the dictionary object stays the same, and lists handed out earlier keep
  // their texts.
  py::object(self.attr("_config_dict")).attr("clear")();
  py::str org_conf = org_config_path(self);
  if (path_exists(org_conf)) remove_file(org_conf);
  py::str folder = config_directory_full_path(self);
  if (!path_exists(folder)) return;
  // Takes every entry, not just the numbered files, because the folder can be removed only when
  // empty. A subfolder in it makes the unlink fail with an OSError. The parent teamsetup_files
  // folder stays.
  for (py::handle entry : folder_entries(folder)) remove_file(join_path(folder, entry));
  remove_empty_folder(folder);
}

}  // namespace

void add_cache(vmr::ModuleContext& ctx) {
  const vmr::Param self{"self"};
  const vmr::Param environment{"environment", "VMREnvironment"};
  const vmr::Param config_dir{"config_dir", "str"};
  const vmr::Param type{"conf_type", "ConfType"};
  const vmr::Param order{"order", "int"};

  // The same metaclass is passed for the base and for both derived classes.
  py::object meta = py::reinterpret_borrow<py::object>(abc_meta.get());
  py::object base =
      vmr::ClassBuilder(ctx, "TeamsetupReaderWriter", py::tuple(), meta)
          .doc("The paths of the organisation configuration cache below a configuration directory; the base of "
               "the cache writer and reader.")
          .attr("TEAMSETUP_FILE_NAME", py::str(kFileName))
          .attr("TEAMSETUP_FILES_DIR", py::str(kFilesDir))
          .method({"__init__", {self, environment, config_dir}, nullptr, vmr::typed<rw_init>(),
                   "Stores the environment and the configuration directory; touches no file."})
          .property("_org_config_path", {"_org_config_path", {self}, "str", vmr::typed<org_config_path>(),
                                         "The path of the cached org.conf."})
          .method({"_get_config_path", {self, type, order}, "str", vmr::typed<config_path>(),
                   "The path of cached file number `order` of the type; creates the environment's folder when "
                   "it is missing."})
          .method({"_get_config_directory_full_path", {self}, "str", vmr::typed<config_directory_full_path>(),
                   "The environment's cache folder."})
          .method({"_TeamsetupReaderWriter__get_config_folder", {self}, "str", vmr::typed<config_folder>(),
                   "The environment's cache folder relative to the configuration directory."})
          .static_method({"_TeamsetupReaderWriter__get_config_file_name", {type, order}, "str",
                          vmr::typed<config_file_name>(), "The name of a cached file: <type>_<order>.conf."})
          .build();

  // Has no __init__ of its own, so the inherited one sets the environment and config_dir that the
  // path functions read.
  vmr::ClassBuilder(ctx, "TeamsetupWriter", py::make_tuple(base), meta)
      .doc("Writes the organisation configuration cache; each file is written beside its target and moved "
           "over it.")
      .method({"write_org_config", {self, {"org_config_text", "str"}}, nullptr, vmr::typed<write_org_config>(),
               "Replaces the cached org.conf with the text."})
      .method({"write", {self, type, {"config_text_list", "List[str]"}}, nullptr, vmr::typed<write_texts>(),
               "Stores the texts of one type as its cached files 1, 2, ... and removes the type's files numbered "
               "beyond the list."})
      .build();

  // This __init__ replaces the inherited one; reader_init calls rw_init itself, so the base fields
  // are still set.
  vmr::ClassBuilder(ctx, "TeamsetupReader", py::make_tuple(base), meta)
      .doc("Reads the organisation configuration cache back, hands out the cached texts of a type and hashes "
           "what it read.")
      .method({"__init__", {self, environment, config_dir}, nullptr, vmr::typed<reader_init>(),
               "Stores the environment and the configuration directory; nothing read yet."})
      .method({"read_org_config", {self}, nullptr, vmr::typed<read_org_config>(),
               "Reads the cached org.conf into org_config; a missing or empty file leaves it as it was."})
      .method({"read_all", {self}, nullptr, vmr::typed<read_all>(),
               "Reads org.conf, then the cached texts of every type the environment uses."})
      .method({"get_config_text_list", {self, type}, "Optional[List[str]]", vmr::typed<get_config_text_list>(),
               "The texts read for the type, or None."})
      .method({"generate_hash", {self, {"time_stamp", "float", nullptr, Check::real}}, "str",
               vmr::typed<generate_hash>(),
               "The hash over the time stamp's text form, org.conf and the cached texts (reads the cache first "
               "when nothing was read yet)."})
      .method({"clean_up", {self}, nullptr, vmr::typed<clean_up>(),
               "Forgets what was read and deletes org.conf and the environment's cached files."})
      .method({"_read_configs", {self}, nullptr, vmr::typed<read_configs>(),
               "Reads the cached files of every type the environment uses, from number 1 to the first gap."})
      .static_method({"_get_config_dict_key", {type}, "str", vmr::typed<dict_key>(),
                      "The key of a type's texts: its lower-case name."})
      .static_method({"_read_file", {{"file_path", "str"}}, "Optional[str]", vmr::typed<read_file>(),
                      "The file's text (UTF-8, line ends as LF), or None when nothing exists at the path."})
      .build();
}

}  // namespace teamsetup
