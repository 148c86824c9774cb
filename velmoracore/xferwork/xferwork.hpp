// The classes of module velmoracore.xferwork, each group registered by one function in module
// order, and the pieces the handlers share: the path mappings, the unchanged-file index, the
// progress report and the checks every transfer makes before it moves anything.
#pragma once

#include <string>
#include <vector>

#include "velmoracore/support/interop/classes.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/texts.hpp"

namespace xferwork {

// FileStatusLoader, DiskioStatusLoader, NodeFileStatusLoader, CloudFileStatusLoader (loaders.cpp).
void add_loaders(vmr::ModuleContext& ctx);
// Xferwork (base.cpp).
void add_base(vmr::ModuleContext& ctx);
// UploadXferwork (upload.cpp); LocalToNodeXferwork, LocalToCloudXferwork come later in module order.
void add_upload_base(vmr::ModuleContext& ctx);
void add_upload_kinds(vmr::ModuleContext& ctx);
// NodeToLocalXferwork (download.cpp).
void add_download(vmr::ModuleContext& ctx);
// LocalToLocalXferwork (local_copy.cpp).
void add_local_copy(vmr::ModuleContext& ctx);
// CloudToCloudXferwork, CloudToLocalXferwork (cloud.cpp).
void add_cloud(vmr::ModuleContext& ctx);
// NodeToSameNodeXferwork, NodeToCloudXferwork (node_side.cpp).
void add_node_side(vmr::ModuleContext& ctx);

// ---- path mappings (paths.cpp) ---------------------------------------------------------------
// The static mappings; each refuses a path or folder that is not a text with TypeError.
py::str path_for_local(py::handle node_path, py::handle client_path, py::handle node_path_to_cut);
py::str path_for_upload(py::handle target_dir_path, py::handle source_path, py::handle source_path_to_cut);
py::str path_for_local_copy(py::handle source_path, py::handle target_dir_path, py::handle source_path_to_cut);
py::str path_for_key(py::handle target_dir_path, py::handle source_path, py::handle source_path_to_cut);
// The key mapping with its folder and cut text prepared once, for the loop over a transfer's keys.
class KeyMapping {
 public:
  KeyMapping(py::handle target_dir_path, py::handle source_path_to_cut);
  py::str map(py::handle key) const;

 private:
  py::object folder_;
  std::string folder_text_, cut_;
  bool cut_set_ = false;
};
// How a convert hands each source path to the handler's own mapping (reached through the
// handler, so a subclass's mapping is the one used).
enum class MapArgs {
  folder_first,    // (target_dir_path, source path, source_path_to_cut): uploads, keys
  source_first,    // (source path, target_dir_path, source_path_to_cut): the local copy
  local_keywords,  // node_path=, client_path=, node_path_to_cut=: into a local folder
};
// Every source path by `mapping`; local sources (`home`) are read from the home folder for "~",
// so they and the cut text are mapped as expanded.
py::list map_source_paths(py::handle self, const char* mapping, MapArgs args, bool home);
// The list mapping of the node-side kinds: the cut text out everywhere, the rest below the folder.
py::list node_side_join(py::handle self);
// A text that begins with "~" with the home folder put in (os.path.expanduser); anything else as it is.
py::object home_expanded(py::handle value);

// ---- the base (base.cpp) --------------------------------------------------------------------
void xferwork_init(py::handle self, py::handle source_path_list, py::handle target_dir_path,
                   py::handle on_file_package_transferred, py::handle source_path_to_cut,
                   py::handle skip_unmodified_files);
void send_file_transfer_info(py::handle self, py::handle file_path, py::handle transferred_length);
py::object create_s3_client(py::handle self, py::handle conn_conf);
void debug(py::handle self, py::handle text);
// Whether the handler's logger writes debug lines: asked once per transfer, so the per-file lines
// cost nothing when they go nowhere.
bool debug_enabled(py::handle self);
// Whether `self` takes the operation `name` from `own_class` (not from a subclass that replaced
// it): the transfers then call the mapping's C++ body directly.
bool uses_own(py::handle self, const char* own_class, const char* name);

// The target entries of one transfer by path, the first entry of a path kept: the lookup of the
// unchanged-file rule, built once per transfer.
class TargetIndex {
 public:
  explicit TargetIndex(py::handle target_file_status_list);
  // The first target entry listed under `path`, or an empty object.
  py::object find(py::handle path) const;
  // Whether `source` (a FileStatus) is unchanged at `path` by the rule: same size and times
  // closer than 0.0001 s.
  bool unchanged(py::handle source, py::handle path) const;

 private:
  py::dict by_path_;
  py::str k_size_{"file_size"}, k_epoch_{"file_epoch"};
};

// The list a status field holds, or an empty list for a side without one.
py::list status_list(py::handle self, const char* field);

// A source entry that names a missing path (size -1) ends the transfer before anything moves,
// with FileNotFoundError naming the path.
void refuse_missing_sources(py::handle status_entries);

using vmr::fs_form;
using vmr::raise_os_error;
using vmr::text;
using vmr::utf8;

// The parameters of a handler constructor: `self`, the handler's own, then the five every
// handler takes last (source_path_list, target_dir_path, on_file_package_transferred,
// source_path_to_cut, skip_unmodified_files).
std::vector<vmr::Param> handler_params(std::vector<vmr::Param> own);

// Outside names the bodies call, taken on first use.
extern vmr::Import file_status_class;  // velmoracore.msgdefs.FileStatus
extern vmr::Import footer_keys;        // velmoracore.sockwire.APIFooter

py::object msgdefs(const char* name);

}  // namespace xferwork
