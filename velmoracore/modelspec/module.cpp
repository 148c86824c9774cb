// Modelspec: the model configuration file (INI, section "model") that describes a model to deploy
// on a worker node: its cleaned values, the checks of its required keys and the local files to
// upload with it.
#include "velmoracore/support/interop/classes.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/files.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/logging.hpp"
#include "velmoracore/support/interop/module.hpp"
#include "velmoracore/support/interop/output.hpp"
#include "velmoracore/support/interop/typed.hpp"

#include <string>

namespace modelspec {
namespace {

using vmr::Check;

// constinit guarantees that these statics are set up without running code at load time, so no
// Python object is touched before the interpreter is ready. The functions below obtain the objects
// through get() when they need them.
constinit vmr::Import diskio_class{"velmoracore.diskio", "Diskio"};
constinit vmr::Import config_parser{"configparser", "ConfigParser"};
constinit vmr::Import os_module{"os"};
constinit vmr::Import os_path{"os.path"};
constinit vmr::Import glob_glob{"glob", "glob"};
constinit vmr::Import typing_optional{"typing", "Optional"};
constinit vmr::Import typing_list{"typing", "List"};

constexpr const char* kSection = "model";

// The text keys read one after the other, each into the field of the same name; the two empty
// lists are set where their position among the fields falls.
constexpr const char* kKeysBeforeFeatures[] = {"name", "desc"};
constexpr const char* kKeysBeforeHelp[] = {"predicted_label_name", "contact"};
// init turns each name in these arrays into a field on self, so a key added here needs no other
// code to be read. The values arrive as text or None: "conda_forced = False" gives the string
// "False", which is truthy.
constexpr const char* kKeysAfterHelp[] = {"model_artifacts", "model_artifacts_include_sub_dirs", "model_file",
                                          "conda_startup_script", "conda_shutdown_script", "conda_env_name",
                                          "conda_python_version", "conda_requirements", "conda_forced",
                                          "conda_no_reuse"};

bool exists(py::handle path) { return vmr::truthy(os_path.get().attr("exists")(path)); }

// "", None and any other false value count as missing.
bool missing(py::handle value) { return value.is_none() || !vmr::truthy(value); }

// Makes one pass per character in the order given, so the order decides the result. With blank,
// double quote, single quote, the text '"x"' in single quotes outside and double quotes inside
// keeps its double quotes, because their pass ran while the single quotes still covered them.
// Blanks inside the quotes also stay.
py::object strip_each(py::object text, std::initializer_list<const char*> chars) {
  for (const char* c : chars) text = text.attr("strip")(c);
  return text;
}

py::object full_path(py::handle name, py::handle folder) {
  return diskio_class.get().attr("get_full_path")(name, folder);
}

py::object read_text(py::handle path) {
  // Platform default encoding and universal newlines, as any text file of the user's; a
  // specification is a small regular file.
  return vmr::read_config_text(path, "r", py::none());
}

// ---- reading ------------------------------------------------------------------------------------

py::object read_value(py::handle self, py::handle section, py::handle key, py::handle default_value) {
  // Needs self.config to be filled already; init parses the text before its first call.
  py::object config = self.attr("config");
  // has_option is also false when the section itself is absent, so a text without "model" yields
  // defaults instead of an error. A key present with nothing after "=" does not take the default:
  // it comes back as an empty string, which missing() treats like None.
  if (!vmr::truthy(config.attr("has_option")(section, key))) return py::reinterpret_borrow<py::object>(default_value);
  py::object value = config.attr("get")(section, key);
  if (!PyUnicode_Check(value.ptr())) return value;
  return strip_each(value, {" ", "\"", "'", "\n"});
}

// Works from self.model_conf_path, so init has to set that field first. "conf/m.conf" gives
// "conf"; "m.conf" has an empty folder part and gives the working folder.
py::object get_model_root_path(py::handle self) {
  py::object path = self.attr("model_conf_path");
  py::object folder = os_path.get().attr("dirname")(path);
  // A bare file name lives in the working folder; its absolute form keeps the artifact paths
  // valid should the working folder change later.
  if (!vmr::truthy(folder)) folder = os_module.get().attr("getcwd")();
  vmr::check_assert(vmr::truthy(os_path.get().attr("isdir")(folder)));
  return folder;
}

// Fills the two lists that init has already placed on self. Taking a Python list into py::list
// adds a reference and makes no copy, so the appends below change the fields themselves.
void read_features(py::handle self) {
  py::object features = read_value(self, py::str(kSection), py::str("features"), py::none());
  py::list features_list = self.attr("features_list");
  if (!missing(features)) {
    // Empty pieces are kept: "age,,income" gives three features, the middle one an empty string.
    // They count in the comparison with the help texts.
    for (py::handle piece : py::list(features.attr("split")(","))) {
      features_list.append(strip_each(py::reinterpret_borrow<py::object>(piece), {" ", "\"", "'"}));
    }
  }
  py::object help = read_value(self, py::str(kSection), py::str("features_help"), py::none());
  if (missing(help)) return;
  py::list pieces = help.attr("split")(",");
  py::list help_list = self.attr("features_help_list");
  // Help texts are matched to features by position, so the counts must agree. Features "age,
  // income" with help "in years, gross, per month" gives 2 against 3, since a comma inside a help
  // text splits it too. The help list then stays empty. Help without any features ends the same
  // way, as split returns at least one piece.
  if (py::len(pieces) == py::len(features_list)) {
    for (py::handle piece : pieces) {
      help_list.append(strip_each(py::reinterpret_borrow<py::object>(piece), {" ", "\"", "'", "\n", "\t"}));
    }
    return;
  }
  py::object line = py::str("Error reading 'features_help' key in model .conf file. Number of help info ({}) does "
                            "not match number of items in 'features' ({}). Feature help will be ignored")
                        .format(py::len(pieces), py::len(features_list));
  // A mismatch is printed and reading goes on; the features read above remain in place.
  vmr::print(vmr::Stream::err, {line});
}

// The steps depend on each other: the path field feeds the folder lookup, the content feeds the
// parser, and the parser feeds each field after it. Errors from the parser, such as a key given
// twice in a section, pass on to the caller and leave the object partly filled.
void init(py::handle self, py::handle model_conf_path, py::handle model_conf_content) {
  bool remote = false;
  if (PyUnicode_Check(model_conf_path.ptr())) {
    remote = vmr::truthy(model_conf_path.attr("lower")().attr("startswith")("s3"));
  }
  // A configuration without a path cannot name its model folder: it is refused like a missing file.
  vmr::check_assert(remote || (!model_conf_path.is_none() && exists(model_conf_path)));
  // With the parser's default interpolation a value such as "50%" would raise an error when it is
  // fetched.
  self.attr("config") = config_parser.get()(py::arg("interpolation") = py::none());
  self.attr("model_conf_content") = model_conf_content;
  self.attr("model_conf_path") = model_conf_path;
  self.attr("model_root_dir") = get_model_root_path(self);
  // Content that was passed in and is not empty wins, and the file is not read. A local path must
  // still exist in that case, because it was checked above and names the model folder.
  if (missing(model_conf_content)) self.attr("model_conf_content") = read_text(model_conf_path);
  py::object content = self.attr("model_conf_content");
  // Catches an empty file as well as empty content, since the field holds whichever of the two was
  // used.
  vmr::check_assert(!missing(content), "A local path with model conf or model conf content needs to passed");
  self.attr("config").attr("read_string")(content);

  py::str section(kSection);
  for (const char* key : kKeysBeforeFeatures) self.attr(key) = read_value(self, section, py::str(key), py::none());
  self.attr("features_list") = py::list();
  for (const char* key : kKeysBeforeHelp) self.attr(key) = read_value(self, section, py::str(key), py::none());
  self.attr("features_help_list") = py::list();
  for (const char* key : kKeysAfterHelp) self.attr(key) = read_value(self, section, py::str(key), py::none());
  read_features(self);
}

// ---- checks -----------------------------------------------------------------------------------------

py::object verify_model_conf(py::handle self) {
  std::string out;
  if (missing(self.attr("name"))) out += "'name' key (model name) is missing.\n";
  if (missing(self.attr("desc"))) out += "'desc' key (model description) is missing.\n";
  if (missing(self.attr("features_list")))
    out += "'features' key with a list of features separated by comma (,) is missing.\n";
  if (missing(self.attr("predicted_label_name"))) out += "'predicted_label_name' key is missing.\n";
  if (missing(self.attr("model_file"))) out += "'model_file' key needs to be defined.\n";
  return py::str(out);
}

py::object verify_conda_conf(py::handle self) {
  std::string out;
  if (missing(self.attr("conda_python_version"))) out += "'conda_python_version' key is missing\n";
  if (missing(self.attr("conda_requirements"))) out += "'conda_requirements' key is missing\n";
  return py::str(out);
}

// The first value that is not missing wins. With no version and requirements "req.txt" the result
// is "req.txt"; with neither set it is conda_forced, which may be None.
py::object try_conda(py::handle self) {
  py::object version = self.attr("conda_python_version");
  if (!missing(version)) return version;
  py::object requirements = self.attr("conda_requirements");
  if (!missing(requirements)) return requirements;
  return self.attr("conda_forced");
}

// ---- artifacts ------------------------------------------------------------------------------------

// The paths in list order, each once: a pattern with tens of thousands of matches is listed
// without comparing each path with all before it.
struct PathList {
  py::list list;
  py::set seen;

  bool has(py::handle path) const { return seen.contains(path); }
  // Does not look for duplicates: the caller must know that the path is new, or use add_once.
  void add(py::handle path) {
    list.append(path);
    seen.add(path);
  }
  void add_once(py::handle path) {
    if (!has(path)) add(path);
  }
  size_t size() const { return list.size(); }
};

// Expects real_folder to be resolved already. The path is resolved here, so a link in the model
// folder that points elsewhere counts as outside. For the folder /m, /m/data/a.bin shares /m and
// is inside; /m2/a.bin shares just "/" and is outside, which a plain text prefix test would get
// wrong.
bool is_inside(py::handle path, py::handle real_folder) {
  py::object real_path = os_path.get().attr("realpath")(path);
  bool inside = false;
  vmr::guard_exception(
      [&] { inside = vmr::equal(os_path.get().attr("commonpath")(py::make_tuple(real_path, real_folder)), real_folder); },
      [](py::error_already_set& e) {
        // Paths on different drives have no common part: outside.
        if (!e.matches(PyExc_ValueError)) throw;
      });
  return inside;
}

// One piece of "model_artifacts": a file pattern expands to its matches (sorted, so the list is the
// same on every machine); anything else is one name.
void add_artifact(PathList& list, py::object piece, py::handle root) {
  // The star alone makes a pattern. A name such as "data?.csv" is passed on as one literal name.
  if (!vmr::truthy(piece.attr("__contains__")("*"))) {
    list.add_once(full_path(piece, root));
    return;
  }
  // Reached when "*" stands among other pieces, as in "*, extra.bin"; the value "*" by itself is
  // handled in get_model_artifact_list.
  if (piece.equal(py::str("*"))) {
    list.add_once(root);
    return;
  }
  // "folder/*" has always stood for the folder itself; kept for configurations that rely on it.
  for (const char* tail : {"/*", "\\*"}) {
    if (!vmr::truthy(piece.attr("endswith")(tail))) continue;
    py::object folder = piece[py::slice(0, -2, 1)];
    if (!vmr::truthy(folder.attr("__contains__")("*")) && vmr::truthy(folder) &&
        vmr::truthy(os_path.get().attr("isdir")(os_path.get().attr("join")(root, folder)))) {
      list.add_once(full_path(folder, root));
      return;
    }
  }
  // The matches come back relative to root, which is why each one goes through full_path before it
  // is stored.
  py::list matches = glob_glob.get()(piece, py::arg("root_dir") = root);
  if (py::len(matches) == 0) {
    py::object text = py::str("No file matches ") + py::repr(piece) + py::str(" in dir ") + py::str(root);
    // Sets the Python error first, because error_already_set picks up the pending error when it is
    // constructed.
    PyErr_SetObject(PyExc_FileNotFoundError, text.ptr());
    throw py::error_already_set();
  }
  matches.attr("sort")();
  for (py::handle match : matches) list.add_once(full_path(match, root));
}

// Builds a new list on each call. With model_artifacts "*" the result starts with the model
// folder, followed by the configuration file and the model file as entries of their own, even
// though they may lie in that folder.
py::object get_model_artifact_list(py::handle self) {
  py::object conf_path = self.attr("model_conf_path");
  vmr::check_assert(!missing(conf_path));
  py::object root = self.attr("model_root_dir");
  vmr::check_assert(!missing(root));
  // Resolved once here, as is_inside compares resolved paths.
  py::object real_root = os_path.get().attr("realpath")(root);
  PathList list;
  PathList outside;
  auto note_outside = [&](py::handle path) {
    if (!is_inside(path, real_root)) outside.add_once(path);
  };

  py::object artifacts = self.attr("model_artifacts");
  if (!missing(artifacts)) {
    if (artifacts.equal(py::str("*"))) {
      list.add(root);
    } else {
      for (py::handle raw : py::list(artifacts.attr("split")(","))) {
        py::object piece = py::reinterpret_borrow<py::object>(raw).attr("strip")();
        if (!vmr::truthy(piece)) continue;  // a trailing comma or ",," names nothing
        std::size_t before = list.size();
        add_artifact(list, piece, root);
        for (std::size_t i = before; i < list.size(); ++i) note_outside(list.list[i]);
      }
    }
  }
  list.add_once(conf_path);
  auto add_file = [&](py::handle path) {
    // An artifact piece may already have named this file, in which case its location was examined
    // there.
    if (list.has(path)) return;
    list.add(path);
    note_outside(path);
  };
  add_file(full_path(self.attr("model_file"), root));
  py::object requirements = self.attr("conda_requirements");
  if (!missing(requirements)) add_file(full_path(requirements, root));
  // Uploaded like the rest, but a model folder from someone else should not pick files from
  // elsewhere on this machine unnoticed.
  for (py::handle path : outside.list) {
    // A warning does not remove the path from the result. Because outside is a PathList too, a
    // path is reported once.
    vmr::report("warning",
                py::str("Model artifact {} is outside the model folder {}; it will be uploaded with the model")
                    .format(path, root),
                py::bool_(false));
  }
  return list.list;
}

}  // namespace
}  // namespace modelspec

VMR_MODULE(modelspec, "The model configuration file: its values, their checks and the model's files to upload.", ctx) {
  using namespace modelspec;
  ctx.bind("Optional", typing_optional.get());
  ctx.bind("List", typing_list.get());
  ctx.bind("Diskio", diskio_class.get());
  config_parser.get();
  const Check text = Check::text;
  // The C++ functions call each other directly: init uses read_value and get_model_root_path
  // without looking up the Python methods. A Python subclass that overrides _read or
  // get_model_root_path therefore does not change what init does.
  vmr::ClassBuilder(ctx, "Modelspec")
      .attr("__doc__", py::str("A model configuration file (INI text, section \"model\"): its cleaned values, the "
                               "checks of its required keys and the list of files to upload with the model."))
      .method({"__init__", {{"self"}, {"model_conf_path", "str", nullptr, text},
                            {"model_conf_content", "Optional[str]", "None", text}},
               nullptr, vmr::typed<init>(),
               "Reads the configuration at model_conf_path (or model_conf_content when given and not empty) and "
               "sets the fields from section \"model\". A \"%\" in a value is taken literally. Raises "
               "AssertionError when the path (not an s3 path) or its folder does not exist, or the text is empty; "
               "ValueError when the file read is no regular file or holds more than 4 MiB."})
      .method({"verify_model_conf", {{"self"}}, "str", vmr::typed<verify_model_conf>(),
               "The messages of the model's missing keys, one a line; empty when nothing is missing."})
      .method({"verify_conda_conf", {{"self"}}, "str", vmr::typed<verify_conda_conf>(),
               "The messages of the conda environment's missing keys, one a line; empty when nothing is missing."})
      .method({"try_conda", {{"self"}}, "str", vmr::typed<try_conda>(),
               "The conda interpreter version when set, else the requirements file when set, else conda_forced "
               "as it is."})
      .method({"_read", {{"self"}, {"section", "str", nullptr, text}, {"key", "str", nullptr, text},
                         {"default_value", nullptr, "None"}},
               "Optional[str]", vmr::typed<read_value>(),
               "One value of the parsed file without surrounding blanks, double quotes, single quotes and line "
               "feeds (stripped in that order); default_value when the section or key does not exist."})
      .method({"get_model_root_path", {{"self"}}, "str", vmr::typed<get_model_root_path>(),
               "The model folder: the folder part of model_conf_path, the working folder for a bare file name. "
               "Raises AssertionError when it does not exist."})
      .method({"get_model_artifact_list", {{"self"}}, "List[str]", vmr::typed<get_model_artifact_list>(),
               "The paths to upload with the model, each once: the artifacts (\"*\" alone: the model folder; a "
               "piece with \"*\": the files it matches in the model folder), the configuration file, the model "
               "file and the requirements file when set. Artifacts outside the model folder are logged as a "
               "warning. Raises FileNotFoundError for a name or pattern that matches nothing."})
      .build();
}
