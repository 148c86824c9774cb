// LocalToLocalXferwork: copies of local files into a local folder, each copy given its source's
// modification time so a later transfer finds it unchanged. The copy runs without the
// interpreter lock, in the kernel where it can.
#include <cerrno>

#include "velmoracore/support/files/local_files.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/files.hpp"
#include "velmoracore/support/interop/gil.hpp"
#include "velmoracore/support/interop/typed.hpp"
#include "xferwork.hpp"

namespace xferwork {
namespace {

// Copies files in two passes over the source listing: the first maps every source to its target
// and checks the pair, the second skips, copies and reports. Both listings must be on the Python
// object before transfer runs, the target listing being made from the converted target paths.
// Python objects are handled under the interpreter lock, and only plain strings and file results
// cross into the parts that run without it.
constinit vmr::Import own_module{"velmoracore.xferwork"};

void init(py::handle self, py::handle source_path_list, py::handle target_dir_path,
          py::handle on_file_package_transferred, py::handle source_path_to_cut, py::handle skip_unmodified_files) {
  xferwork_init(self, source_path_list, target_dir_path, on_file_package_transferred, source_path_to_cut,
                skip_unmodified_files);
}

// Takes the source first and the folder second, the reverse of the bucket mapping. A replacement
// in a subclass must keep this order, because transfer passes the arguments by position.
py::str generate_path_for_target(py::handle source_path, py::handle target_dir_path, py::handle source_path_to_cut) {
  return path_for_local_copy(source_path, target_dir_path, source_path_to_cut);
}

// The targets are listed where the files will be written: the per-file mapping of each source.
py::list convert(py::handle self) {
  // source_first has to agree with the parameter order of _generate_path_for_target.
  return map_source_paths(self, "_generate_path_for_target", MapArgs::source_first, true);
}

void load_source(py::handle self) {
  self.attr("source_file_status_list") =
      own_module.get().attr("DiskioStatusLoader")().attr("load")(self.attr("source_path_list"));
}

// Needs target_path_list to be set already; it lists exactly those paths.
void load_target(py::handle self) {
  self.attr("target_file_status_list") =
      own_module.get().attr("DiskioStatusLoader")().attr("load")(self.attr("target_path_list"));
}

// Carries a source entry and its target from the checking pass to the copying pass, so the mapping
// runs once per file. It owns references to both objects.
struct Planned {
  py::object record;
  py::object target;
};

void transfer(py::handle self) {
  const py::str k_path("file_path");
  py::list sources = status_list(self, "source_file_status_list");
  // Placed before any planning, so a missing source stops the transfer while the target folder is
  // still untouched.
  refuse_missing_sources(sources);
  TargetIndex index(self.attr("target_file_status_list"));
  const bool skip = vmr::truthy(self.attr("skip_unmodified_files"));
  py::object mapping = self.attr("_generate_path_for_target");
  py::object folder = self.attr("target_dir_path");
  // The listed source paths have "~" expanded, so the cut text needs the same treatment to match
  // them: with the home folder /home/u, "~/data" has to become "/home/u/data" to be found in
  // "/home/u/data/a.txt".
  py::object cut = home_expanded(self.attr("source_path_to_cut"));

  // Every target is known before the first copy, so a copy onto its own source is refused
  // before anything is written.
  const bool own_mapping = uses_own(self, "LocalToLocalXferwork", "_generate_path_for_target");
  const bool logging_on = debug_enabled(self);
  std::vector<Planned> plan;
  for (py::handle entry : sources) {
    py::object record = py::reinterpret_borrow<py::object>(entry);
    py::object source_path = record.attr(k_path);
    py::object target = own_mapping ? py::object(path_for_local_copy(source_path, folder, cut))
                                    : mapping(source_path, folder, cut);
    // Converted while the lock is held, since the comparison on the next line runs without it.
    const std::string source_fs = fs_form(source_path), target_fs = fs_form(target);
    const bool same = vmr::without_lock([&] { return vmr::files::same_file(source_fs, target_fs); });
    if (same)
      vmr::raise(PyExc_ValueError, "Refused to copy a file onto itself: %R (check the target folder and the cut text)",
                 record.attr(k_path).ptr());
    plan.push_back({record, target});
  }
  std::string made_dir;  // the last folder made or found: files of one folder come together
  for (const Planned& step : plan) {
    py::object source_path = step.record.attr(k_path);
    // Asked only in the second pass, so the check against copying a file onto itself also covers
    // files that would be skipped here.
    if (skip && index.unchanged(step.record, step.target)) {
      if (logging_on) debug(self, py::str("File not changed, will not be copied. ") + py::str(source_path));
      continue;
    }
    const std::string source_fs = fs_form(source_path), target_fs = fs_form(step.target);
    vmr::files::Copied outcome = vmr::without_lock([&] {
      vmr::files::Copied out;
      std::string dir = vmr::files::dirname(target_fs);
      // For targets in /t/a, /t/a and /t/b the folder step runs twice, not three times. Only the
      // last folder is remembered, so coming back to /t/a later would run it again.
      if (dir != made_dir) {
        // Set before the folder is made, so a failure there is reported under the target's path.
        // If it succeeds, this result is dropped and copy_over returns its own.
        out.on_target = true;
        if ((out.error = vmr::files::make_dirs(dir))) return out;
        // Remembered only after success.
        made_dir = dir;
      }
      return vmr::files::copy_over(source_fs, target_fs);
    });
    // Tested before the error number, so a source that is not a regular file gets its own
    // exception.
    if (outcome.irregular) vmr::raise_not_regular(source_path);
    // on_target tells which side failed, and the exception names that path.
    if (outcome.error) raise_os_error(outcome.error, outcome.on_target ? step.target : source_path);
    // Sent after the copy has succeeded, with the size from the listing. Skipped files send no
    // report.
    send_file_transfer_info(self, source_path, step.record.attr("file_size"));
    if (logging_on) debug(self, py::str("Saved file ") + py::str(step.target));
  }
}

}  // namespace

// Needs Xferwork in the module already, as the base class. The mapping is registered as a static
// method, so it can be called without a transfer object.
void add_local_copy(vmr::ModuleContext& ctx) {
  using vmr::Check;
  const vmr::Param kSelf{"self"};
  vmr::ClassBuilder(ctx, "LocalToLocalXferwork", py::make_tuple(ctx.module().attr("Xferwork")))
      .doc("Copies local files into a local folder, keeping their modification times.")
      .method({"__init__",
               handler_params({}),
               nullptr, vmr::typed<init>(), "The base's fields; no worker is involved."})
      .method({"convert_source_paths_to_target_paths", {kSelf}, "List[str]", vmr::typed<convert>(),
               "Each source path by the local-copy mapping: where its files are written."})
      .method({"load_source_file_status", {kSelf}, nullptr, vmr::typed<load_source>(), "Lists the local sources."})
      .method({"load_target_file_status", {kSelf}, nullptr, vmr::typed<load_target>(), "Lists the local targets."})
      .static_method({"_generate_path_for_target",
                      {{"source_path", "str"}, {"target_dir_path", "str"}, {"source_path_to_cut", "Optional[str]", "None"}},
                      "str", vmr::typed<generate_path_for_target>(),
                      "A local path placed below target_dir_path: the cut text out, leading separators off."})
      .method({"transfer", {kSelf}, nullptr, vmr::typed<transfer>(),
               "Copies every changed file (contents, permission bits, the source's time), one report per file."})
      .build();
}

}  // namespace xferwork
