// S3 from the application itself: CloudToCloudXferwork copies objects between buckets,
// CloudToLocalXferwork downloads them into a local folder. Listings go through a worker node;
// object data never does.
#include <cerrno>

#include "velmoracore/support/files/local_files.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/files.hpp"
#include "velmoracore/support/interop/gil.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/typed.hpp"
#include "xferwork.hpp"

namespace xferwork {
namespace {

// Two transfer classes share one constructor, one source listing and one progress hook; they
// differ in where the targets are listed and how an object is moved. The load functions put their
// listings on the Python object, and copy and download take the source entries from there, so a
// listing has to be stored before a transfer runs. Both transfers walk the entries in order and
// set current_source_key before each SDK call, because the hook reads that key to say which object
// the bytes belong to. Path mappings and the hook are looked up through self, so a subclass can
// replace them.
constinit vmr::Import own_module{"velmoracore.xferwork"};

// Compares region, key id and secret, and stops at the first difference. The bucket name is left
// out on purpose of the comparison's result: two buckets reached with equal values in these three
// fields count as one account, while equal keys with "eu-west-1" against "us-east-1" do not.
bool same_account(py::handle a, py::handle b) {
  for (const char* field : {"aws_region", "aws_access_key_id", "aws_secret_access_key"})
    if (!vmr::equal(a.attr(field), b.attr(field))) return false;
  return true;
}

// Common constructor body. The base fields are set first, then the connection fields. With
// to_bucket false no target_s3_client attribute is made, and target_conn_conf is only stored.
void init(py::handle self, py::handle sockline, py::handle source_conn_conf, py::handle target_conn_conf,
          py::handle source_path_list, py::handle target_dir_path, py::handle on_file_package_transferred,
          py::handle source_path_to_cut, py::handle skip_unmodified_files, bool to_bucket) {
  xferwork_init(self, source_path_list, target_dir_path, on_file_package_transferred, source_path_to_cut,
                skip_unmodified_files);
  self.attr("sockline") = sockline;
  self.attr("source_conn_conf") = source_conn_conf;
  self.attr("target_conn_conf") = target_conn_conf;
  self.attr("s3_client") = create_s3_client(self, source_conn_conf);
  // None means that no object is moving yet; on_cloud_transfer drops progress calls in that state.
  self.attr("current_source_key") = py::none();
  if (to_bucket) {
    // The target bucket is written with its own credentials and region; one client serves both
    // sides only when they are the same.
    py::object target_client = self.attr("s3_client");
    // The identity of the client carries meaning later: copy tests whether both attributes hold
    // the very same object and picks the copy inside S3 from that. Creating a second client for
    // equal accounts would send every object through the streaming branch.
    if (!same_account(source_conn_conf, target_conn_conf)) target_client = create_s3_client(self, target_conn_conf);
    self.attr("target_s3_client") = target_client;
  }
}

// The Python constructor has no to_bucket argument, so this wrapper and the next one fix it for
// their class and otherwise pass the arguments on unchanged.
void init_to_bucket(py::handle self, py::handle sockline, py::handle source_conn_conf, py::handle target_conn_conf,
                    py::handle source_path_list, py::handle target_dir_path, py::handle on_file_package_transferred,
                    py::handle source_path_to_cut, py::handle skip_unmodified_files) {
  init(self, sockline, source_conn_conf, target_conn_conf, source_path_list, target_dir_path,
       on_file_package_transferred, source_path_to_cut, skip_unmodified_files, true);
}

void init_to_local(py::handle self, py::handle sockline, py::handle source_conn_conf, py::handle target_conn_conf,
                   py::handle source_path_list, py::handle target_dir_path, py::handle on_file_package_transferred,
                   py::handle source_path_to_cut, py::handle skip_unmodified_files) {
  init(self, sockline, source_conn_conf, target_conn_conf, source_path_list, target_dir_path,
       on_file_package_transferred, source_path_to_cut, skip_unmodified_files, false);
}

// The form of the key mapping that Python callers see. copy may use a KeyMapping directly instead,
// so both must give the same key for the same folder, source and cut text; otherwise objects would
// be listed under one key and written under another.
py::str generate_key(py::handle target_dir_path, py::handle source_path, py::handle source_path_to_cut) {
  return path_for_key(target_dir_path, source_path, source_path_to_cut);
}

// The target keys are listed where the objects will be written: the key mapping of each source.
py::list convert_keys(py::handle self) {
  return map_source_paths(self, "_generate_path_for_target", MapArgs::folder_first, false);
}

py::list convert_local(py::handle self) {
  return map_source_paths(self, "_generate_path_for_local", MapArgs::local_keywords, false);
}

// conf is the name of an attribute on self, not a configuration. It alone decides which bucket is
// listed, since the same worker client serves source and target. The loader class is looked up on
// the module at each call.
py::object cloud_loader(py::handle self, const char* conf) {
  return own_module.get().attr("CloudFileStatusLoader")(self.attr("sockline"), self.attr(conf));
}

void load_source(py::handle self) {
  self.attr("source_file_status_list") = cloud_loader(self, "source_conn_conf").attr("load")(self.attr("source_path_list"));
}
// Reads target_path_list, which must already hold the converted target keys; nothing here fills
// it.
void load_bucket_target(py::handle self) {
  self.attr("target_file_status_list") = cloud_loader(self, "target_conn_conf").attr("load")(self.attr("target_path_list"));
}
void load_local_target(py::handle self) {
  self.attr("target_file_status_list") =
      own_module.get().attr("DiskioStatusLoader")().attr("load")(self.attr("target_path_list"));
}

void on_cloud_transfer(py::handle self, py::handle transferred_length) {
  py::object key = self.attr("current_source_key");
  // A call without a current key cannot be matched to an object, so it is ignored. An empty key is
  // treated like None.
  if (key.is_none() || !vmr::truthy(key)) return;
  send_file_transfer_info(self, key, transferred_length);
}

// A source prefix under which the bucket holds nothing names no object to move.
void refuse_empty_prefixes(py::handle self, py::handle entries) {
  py::object sources = self.attr("source_path_list");
  // With no sources there is no prefix to test, so an empty or None list passes without an error.
  if (!vmr::truthy(sources)) return;
  py::list keys;
  for (py::handle entry : py::reinterpret_borrow<py::object>(entries)) keys.append(entry.attr("file_path"));
  for (py::handle prefix : sources) {
    // The test is a plain text prefix, not a folder match: the source "data/a" is satisfied by the
    // key "data/ab.txt". One match is enough, so the inner loop stops there.
    bool found = false;
    for (py::handle key : keys) {
      if (vmr::truthy(key.attr("startswith")(prefix))) {
        found = true;
        break;
      }
    }
    if (!found) {
      // The three values become the exception's arguments, which an OSError subclass exposes as
      // errno, strerror and filename. The caller can thus read the offending prefix from the
      // exception.
      PyObject* args = Py_BuildValue("(isO)", ENOENT, "No S3 object to transfer under", prefix.ptr());
      if (!args) vmr::rethrow();
      // Py_BuildValue returned a new reference. hold releases it when rethrow unwinds, while the
      // pending exception keeps what it needs.
      py::object hold = py::reinterpret_steal<py::object>(args);
      PyErr_SetObject(PyExc_FileNotFoundError, args);
      vmr::rethrow();
    }
  }
}

// Handles each listed entry in four steps: map the key to a local path, check the placement, fetch
// into a private folder, then commit. An exception ends the loop, and files committed before it
// stay.
void download(py::handle self) {
  py::list sources = status_list(self, "source_file_status_list");
  // Runs before the loop, so a single empty prefix stops the transfer before any file is written.
  refuse_empty_prefixes(self, sources);
  py::object folder = self.attr("target_dir_path");
  py::object bucket = self.attr("source_conn_conf").attr("s3_bucket");
  py::object client = self.attr("s3_client");
  py::object hook = self.attr("_on_cloud_transfer");
  // py::str of None would give the text "None" and so a folder of that name; a missing folder
  // becomes empty text instead.
  const std::string folder_fs = fs_form(folder.is_none() ? py::str("") : py::str(folder));
  for (py::handle entry : sources) {
    py::object key = entry.attr("file_path");
    py::object local = self.attr("_generate_path_for_local")(key, folder, self.attr("source_path_to_cut"));
    // Both paths are turned into plain strings while the interpreter lock is held, because the
    // placement check runs without it and must not touch Python objects.
    const std::string local_fs = fs_form(local);
    // The keys are the bucket's to choose: the real paths keep every download below the folder.
    const vmr::files::Placement outcome =
        vmr::without_lock([&] { return vmr::files::place_below(folder_fs, local_fs); });
    // A refusal is reported apart from a system error: it raises PermissionError with both paths,
    // whereas an error number goes to raise_os_error with the local path.
    if (outcome.refused)
      vmr::raise(PyExc_PermissionError, "Refused to write outside the target folder %R: %R", folder.ptr(), local.ptr());
    if (outcome.error) raise_os_error(outcome.error, local);
    // Set after the placement has passed and before the SDK starts, since the hook can be called
    // as soon as the download runs.
    self.attr("current_source_key") = key;
    // The SDK writes its file by name: into a private folder beside the file, whose finished file
    // then replaces it under the rules of every other writer (another user's file or link in a
    // shared folder is refused, the replaced file's mode and owner are kept).
    PyObject* real = PyUnicode_DecodeFSDefaultAndSize(outcome.real_file.data(),
                                                      static_cast<Py_ssize_t>(outcome.real_file.size()));
    if (!real) vmr::rethrow();
    // Built from the resolved path that place_below returned, not from the mapped one, so the file
    // that was checked is also the one that gets replaced. The new string's reference passes to
    // the py::object here.
    vmr::FolderBeside beside(py::reinterpret_steal<py::object>(real));
    // A fixed name, so no part of the bucket's key ends up in the temporary file's name.
    py::str written = beside.inside("object");
    client.attr("download_file")(bucket, key, written, py::arg("Callback") = hook);
    // Reached only when download_file returned normally. If it raises, this replacement does not
    // happen.
    beside.commit(written);
  }
}

// Moves the source entries one by one to their target keys, by one of two routes chosen once for
// the whole transfer. Entries are skipped only when skip_unmodified_files is set and the index
// finds the target unchanged.
void copy(py::handle self) {
  const py::str k_path("file_path");
  py::list sources = status_list(self, "source_file_status_list");
  refuse_empty_prefixes(self, sources);
  TargetIndex index(self.attr("target_file_status_list"));
  const bool skip = vmr::truthy(self.attr("skip_unmodified_files"));
  py::object source_bucket = self.attr("source_conn_conf").attr("s3_bucket");
  py::object target_bucket = self.attr("target_conn_conf").attr("s3_bucket");
  py::object source_client = self.attr("s3_client");
  // Falls back to the source client when the attribute is absent, which makes in_place true.
  py::object target_client = vmr::attr_or(self, "target_s3_client", source_client);
  const bool in_place = target_client.is(source_client);
  py::object hook = self.attr("_on_cloud_transfer");
  py::object mapping = self.attr("_generate_path_for_target");
  // When the class's own mapping is in force, the keys are computed in C++ without a Python call
  // per object. An overriding mapping is called instead, with the folder first.
  const bool own_mapping = uses_own(self, "CloudToCloudXferwork", "_generate_path_for_target");
  const bool logging_on = debug_enabled(self);
  py::object folder = self.attr("target_dir_path"), cut = self.attr("source_path_to_cut");
  // Folder and cut text are the same for the whole transfer, so the mapping is set up once outside
  // the loop.
  const KeyMapping keys(folder, cut);
  for (py::handle entry : sources) {
    py::object record = py::reinterpret_borrow<py::object>(entry);
    py::object key = record.attr(k_path);
    py::object target_key = own_mapping ? py::object(keys.map(key)) : mapping(folder, key, cut);
    // The index is asked about the same target key that the write below uses. With skip off it is
    // not consulted at all.
    if (skip && index.unchanged(record, target_key)) {
      if (logging_on) debug(self, py::str("File not changed, will not be copied. ") + py::str(key));
      continue;
    }
    self.attr("current_source_key") = key;
    // S3 does this copy itself, so the one client needs read access to the source bucket and write
    // access to the target bucket.
    if (in_place) {
      py::dict copy_source;
      copy_source["Bucket"] = source_bucket;
      copy_source["Key"] = key;
      source_client.attr("copy")(copy_source, target_bucket, target_key, py::arg("Callback") = hook);
    } else {
      // Read with the source's credentials, written with the target's: streamed, never held whole.
      py::object body = source_client.attr("get_object")(py::arg("Bucket") = source_bucket, py::arg("Key") = key)["Body"];
      try {
        target_client.attr("upload_fileobj")(body, target_bucket, target_key, py::arg("Callback") = hook);
      } VMR_PASS_FORCED_UNWIND catch (...) {
        // The body is closed on failure too, to release its connection. The call is guarded so
        // that an error from close cannot take the place of the transfer error being rethrown.
        vmr::guard_exception([&] { body.attr("close")(); }, [](auto&) {});
        throw;
      }
      // Outside the try block: after a successful upload, an error from close reaches the caller
      // instead of being swallowed.
      body.attr("close")();
    }
    if (logging_on) debug(self, py::str("Saved file ") + py::str(target_key));
  }
}

}  // namespace

// Xferwork must already be in the module when this runs, since both classes fetch it there as
// their base.
void add_cloud(vmr::ModuleContext& ctx) {
  using vmr::Check;
  const vmr::Param kSelf{"self"};
  // Both constructors take the same three leading parameters; only the annotation of
  // target_conn_conf differs.
  auto params = [&](const char* target_annotation) {
    return handler_params({{"sockline", "WebSocketClient"},
                                   {"source_conn_conf", "S3ConnConf"},
                                   {"target_conn_conf", target_annotation}});
  };
  // One specification registered on both classes, so they report progress in the same way.
  const vmr::FunctionSpec hook{"_on_cloud_transfer", {kSelf, {"transferred_length", "int"}}, nullptr,
                               vmr::typed<on_cloud_transfer>(),
                               "The SDK's progress hook: the bytes moved since its last call, under the current source key."};
  vmr::ClassBuilder(ctx, "CloudToCloudXferwork", py::make_tuple(ctx.module().attr("Xferwork")))
      .doc("Copies S3 objects into a folder of a target bucket.")
      .method({"__init__", params("S3ConnConf"), nullptr, vmr::typed<init_to_bucket>(),
               "The base's fields, the listing worker's client, both buckets' configurations and their S3 clients."})
      .method({"convert_source_paths_to_target_paths", {kSelf}, "List[str]", vmr::typed<convert_keys>(),
               "Each source key by the key mapping: where its objects are written."})
      .method({"load_source_file_status", {kSelf}, nullptr, vmr::typed<load_source>(), "Lists the source objects."})
      .method({"load_target_file_status", {kSelf}, nullptr, vmr::typed<load_bucket_target>(), "Lists the target keys."})
      .static_method({"_generate_path_for_target",
                      {{"target_dir_path", "str"}, {"source_path", "str"}, {"source_path_to_cut", "Optional[str]", "None"}},
                      "str", vmr::typed<generate_key>(),
                      "A key below the target prefix: the cut text out, leading \"/\" off, a \"/\" after the prefix."})
      .method(hook)
      .method({"transfer", {kSelf}, nullptr, vmr::typed<copy>(),
               "Copies every changed object (inside S3 when both sides share their credentials)."})
      .build();
  // No local path mapping is registered here; download and convert_local find
  // _generate_path_for_local through the base class.
  vmr::ClassBuilder(ctx, "CloudToLocalXferwork", py::make_tuple(ctx.module().attr("Xferwork")))
      .doc("Downloads S3 objects into a local folder.")
      .method({"__init__", params("DiskioConnConf"), nullptr, vmr::typed<init_to_local>(),
               "The base's fields, the listing worker's client, both configurations and the source's S3 client."})
      .method({"convert_source_paths_to_target_paths", {kSelf}, "List[str]", vmr::typed<convert_local>(),
               "Each key placed below the local folder."})
      .method({"load_source_file_status", {kSelf}, nullptr, vmr::typed<load_source>(), "Lists the source objects."})
      .method({"load_target_file_status", {kSelf}, nullptr, vmr::typed<load_local_target>(), "Lists the local targets."})
      .method({"transfer", {kSelf}, nullptr, vmr::typed<download>(), "Downloads every listed object."})
      .method(hook)
      .build();
}

}  // namespace xferwork
