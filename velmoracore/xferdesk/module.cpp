// velmoracore.xferdesk: the kinds and states of a file transfer, the transfer definition, and the
// manager that builds the handler of a definition's kind with a worker of the node involved,
// runs it, and gives the worker back afterwards.
#include "velmoracore/support/interop/classes.hpp"
#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/module.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/typed.hpp"

namespace xferdesk {
namespace {

// Sorts a transfer by the classes of its two connection configurations, then drives it through
// INITIAL, READY, IN_PROGRESS and FINISHED. The definition's constructor stores the result as
// file_transfer_type, and both the display texts and get_handler branch on that value. get_ready
// builds the handler and loads the file status of both sides; transfer calls it first when the
// status is still INITIAL. State is kept in attributes of the Python objects, so Python code can
// read and change it between calls. The _workers list ties the parts together: create_sockline
// adds to it, and give_workers_back empties it after success and after failure.
constinit vmr::Import own_module{"velmoracore.xferdesk"};
constinit vmr::Import xferwork_module{"velmoracore.xferwork"};
constinit vmr::Import msgbase_module{"velmoracore.msgbase"};

// The class is looked up by name on each call, so a wrong name in kKinds shows up when its row is
// tested, not when the module loads.
py::object conf_class(const char* name) { return msgbase_module.get().attr(name); }
// Reads the enum from this module's own Python attributes, so it works once the module body below
// has built FileTransferType.
py::object kind(const char* name) { return own_module.get().attr("FileTransferType").attr(name); }
py::object state(const char* name) { return own_module.get().attr("FileTransferStatus").attr(name); }
bool is_a(py::handle value, const char* conf) { return vmr::is_instance(value, conf_class(conf)); }

// The kind of each pair of sides, tested in this order; the first pair that matches decides.
struct KindRow {
  // Class name in velmoracore.msgbase; the test is an instance check, so objects of a subclass
  // match as well.
  const char* source;
  const char* target;
  // Name of a FileTransferType member; it has to be spelled as in the enum built at the end.
  const char* kind;
};
// Of the nine pairs of the three classes, S3ConnConf to NodeFileConnConf has no row and is
// refused. A new row also needs an enum member, a branch in get_handler and, unless the side is
// local, a place in location().
constexpr KindRow kKinds[] = {
    {"DiskioConnConf", "DiskioConnConf", "LOCAL_TO_LOCAL"},   {"DiskioConnConf", "NodeFileConnConf", "LOCAL_TO_NODE"},
    {"NodeFileConnConf", "DiskioConnConf", "NODE_TO_LOCAL"},  {"DiskioConnConf", "S3ConnConf", "LOCAL_TO_CLOUD"},
    {"S3ConnConf", "S3ConnConf", "CLOUD_TO_CLOUD"},           {"S3ConnConf", "DiskioConnConf", "CLOUD_TO_LOCAL"},
    {"NodeFileConnConf", "NodeFileConnConf", "NODE_TO_SAME_NODE"}, {"NodeFileConnConf", "S3ConnConf", "NODE_TO_CLOUD"},
};

// Does not return, so callers need no return of their own after it. Both configurations must have
// a conn_type, which goes into the message.
[[noreturn]] void unsupported(py::handle source, py::handle target) {
  vmr::raise(PyExc_SystemError, "Transfer from %S to %S is not supported", source.attr("conn_type").ptr(),
             target.attr("conn_type").ptr());
}

// Stores the arguments first and classifies afterwards. When the pair is refused, the fields are
// already set but file_transfer_type is not. Example: a DiskioConnConf source and an S3ConnConf
// target fail the first three rows and match the fourth, giving LOCAL_TO_CLOUD.
void def_init(py::handle self, py::handle source_conn_conf, py::handle source_node, py::handle target_conn_conf,
              py::handle target_node, py::handle source_path_list, py::handle target_dir_path,
              py::handle source_path_to_cut, py::handle skip_unmodified_files) {
  self.attr("source_conn_conf") = source_conn_conf;
  self.attr("source_node") = source_node;
  self.attr("target_conn_conf") = target_conn_conf;
  self.attr("target_node") = target_node;
  self.attr("source_path_list") = source_path_list;
  self.attr("target_dir_path") = target_dir_path;
  self.attr("source_path_to_cut") = source_path_to_cut;
  self.attr("skip_unmodified_files") = skip_unmodified_files;
  // Read back from the object, so the kind is worked out from what the attributes really hold.
  py::object source = self.attr("source_conn_conf"), target = self.attr("target_conn_conf");
  for (const KindRow& row : kKinds) {
    if (!is_a(source, row.source) || !is_a(target, row.target)) continue;
    // Two node sides are accepted when both nodes compare equal. Different nodes are refused at
    // once instead of trying further rows.
    if (std::string(row.kind) == "NODE_TO_SAME_NODE" &&
        !vmr::equal(self.attr("source_node"), self.attr("target_node")))
      unsupported(source, target);
    self.attr("file_transfer_type") = kind(row.kind);
    return;
  }
  unsupported(source, target);
}

// Where a side is, as the display texts name it.
py::object location(py::handle self, bool source_side) {
  // Each side tests for node and cloud kinds and falls back to "Local". The node attribute is read
  // just in the node branches, so a side that is local or in the cloud may have None as its node.
  // Example: NODE_TO_CLOUD gives the source node's dns_address for the source and "Cloud" for the
  // target.
  py::object type = self.attr("file_transfer_type");
  auto is = [&](const char* name) { return vmr::equal(type, kind(name)); };
  const char* node_field = source_side ? "source_node" : "target_node";
  if (source_side) {
    if (is("NODE_TO_LOCAL") || is("NODE_TO_SAME_NODE") || is("NODE_TO_CLOUD"))
      return self.attr(node_field).attr("dns_address");
    if (is("CLOUD_TO_CLOUD") || is("CLOUD_TO_LOCAL")) return py::str("Cloud");
    // What is left here is LOCAL_TO_LOCAL, LOCAL_TO_NODE and LOCAL_TO_CLOUD; a new kind with
    // another source needs its own test above.
    return py::str("Local");
  }
  if (is("LOCAL_TO_NODE") || is("NODE_TO_SAME_NODE")) return self.attr(node_field).attr("dns_address");
  if (is("LOCAL_TO_CLOUD") || is("CLOUD_TO_CLOUD") || is("NODE_TO_CLOUD")) return py::str("Cloud");
  // What is left here is LOCAL_TO_LOCAL, NODE_TO_LOCAL and CLOUD_TO_LOCAL.
  return py::str("Local");
}

// Shows the cut prefix, not the list of paths: a LOCAL_TO_NODE transfer with source_path_to_cut
// "/data/" reads "Local : /data/".
py::str source_text(py::handle self) {
  return py::str(location(self, true)) + py::str(" : ") + py::str(self.attr("source_path_to_cut"));
}
py::str target_text(py::handle self) {
  return py::str(location(self, false)) + py::str(" : ") + py::str(self.attr("target_dir_path"));
}

// ---- the manager --------------------------------------------------------------------------------

void manager_init(py::handle self, py::handle callhub, py::handle file_transfer_def,
                  py::handle on_file_package_transferred) {
  self.attr("callhub") = callhub;
  self.attr("file_transfer_def") = file_transfer_def;
  self.attr("on_file_package_transferred") = on_file_package_transferred;
  // INITIAL is what makes transfer() call get_ready() by itself; no worker is taken before that.
  self.attr("status") = state("INITIAL");
  self.attr("handler") = py::none();
  // The workers taken for the current handler, (node, client) each, until they are given back.
  self.attr("_workers") = py::list();
}

// create_worker returns a sequence of which item 0 is the client and item 2 the result. The result
// is checked before the client is recorded or returned, and its msg becomes the text of the
// SystemError.
py::object create_sockline(py::handle self, py::handle node) {
  py::object created = self.attr("callhub").attr("create_worker")(node);
  py::object client = created[py::int_(0)];
  py::object result = created[py::int_(2)];
  if (vmr::truthy(result.attr("error"))) vmr::raise_object(PyExc_SystemError, result.attr("msg"));
  // The node is kept beside the client because kill_worker needs both. A None client is not
  // recorded, but is still returned and reaches the handler as None.
  if (!client.is_none()) self.attr("_workers").attr("append")(py::make_tuple(node, client));
  return client;
}

// Each worker taken is closed and its process ended on the node (in the background), failed
// transfers included; an error on the way is the worker's, not the transfer's.
void give_workers_back(py::handle self) {
  // The list is swapped for an empty one before anything is closed, so a second call, even one
  // made while the calls below run, does not close the same workers again.
  py::object workers = self.attr("_workers");
  self.attr("_workers") = py::list();
  py::object callhub = self.attr("callhub");
  for (py::handle pair : workers) {
    py::object node = pair[py::int_(0)], client = pair[py::int_(1)];
    // The two steps are guarded separately, so a failed disconnect does not keep kill_worker from
    // running, and one bad worker does not stop the loop. The worker_id is read inside the second
    // guard for the same reason.
    vmr::guard_exception([&] { client.attr("disconnect")(); }, [](auto&) {});
    vmr::guard_exception([&] { callhub.attr("kill_worker")(node, client.attr("worker_id")); }, [](auto&) {});
  }
}

// Takes a worker where the kind needs one and calls the handler class with it. The worker is in
// _workers before the handler exists, so if the constructor throws, get_ready can still give it
// back. A direct call from Python has no such cleanup and leaves the worker listed until the next
// give_workers_back.
py::object get_handler(py::handle self) {
  py::object def = self.attr("file_transfer_def");
  py::object type = def.attr("file_transfer_type");
  auto is = [&](const char* name) { return vmr::equal(type, kind(name)); };
  py::handle handlers = xferwork_module.get();
  auto five = [&]() {
    return py::make_tuple(def.attr("source_path_list"), def.attr("target_dir_path"),
                          self.attr("on_file_package_transferred"), def.attr("source_path_to_cut"),
                          def.attr("skip_unmodified_files"));
  };
  // Puts the kind's own arguments before the shared five: CLOUD_TO_LOCAL passes three and five,
  // eight in all, while LOCAL_TO_LOCAL passes just the five.
  auto build = [&](const char* cls, py::tuple lead) {
    return handlers.attr(cls)(*(lead + five()));
  };
  if (is("LOCAL_TO_NODE"))
    return build("LocalToNodeXferwork", py::make_tuple(create_sockline(self, def.attr("target_node"))));
  if (is("NODE_TO_LOCAL"))
    return build("NodeToLocalXferwork", py::make_tuple(create_sockline(self, def.attr("source_node"))));
  // The one kind that takes no worker, so its lead is empty.
  if (is("LOCAL_TO_LOCAL")) return build("LocalToLocalXferwork", py::tuple());
  // The worker comes from the target node here, although the target itself is the bucket described
  // by target_conn_conf.
  if (is("LOCAL_TO_CLOUD"))
    return build("LocalToCloudXferwork",
                 py::make_tuple(create_sockline(self, def.attr("target_node")), def.attr("target_conn_conf")));
  if (is("CLOUD_TO_CLOUD") || is("CLOUD_TO_LOCAL")) {
    const bool to_bucket = is("CLOUD_TO_CLOUD");
    // The worker is taken before the checks below; if one of them fails, it is already in _workers
    // and get_ready gives it back.
    py::object client = create_sockline(self, def.attr("source_node"));
    vmr::check_assert(is_a(def.attr("source_conn_conf"), "S3ConnConf"));
    vmr::check_assert(is_a(def.attr("target_conn_conf"), to_bucket ? "S3ConnConf" : "DiskioConnConf"));
    return build(to_bucket ? "CloudToCloudXferwork" : "CloudToLocalXferwork",
                 py::make_tuple(client, def.attr("source_conn_conf"), def.attr("target_conn_conf")));
  }
  if (is("NODE_TO_SAME_NODE")) {
    // The definition's attributes can be changed after its kind was worked out, so the sides are
    // tested again. Here the checks come before the worker is taken, so a failure costs none.
    vmr::check_assert(vmr::equal(def.attr("source_node"), def.attr("target_node")));
    vmr::check_assert(is_a(def.attr("source_conn_conf"), "NodeFileConnConf"));
    vmr::check_assert(is_a(def.attr("target_conn_conf"), "NodeFileConnConf"));
    return build("NodeToSameNodeXferwork",
                 py::make_tuple(create_sockline(self, def.attr("source_node")), def.attr("source_conn_conf")));
  }
  if (is("NODE_TO_CLOUD")) {
    vmr::check_assert(is_a(def.attr("source_conn_conf"), "NodeFileConnConf"));
    vmr::check_assert(is_a(def.attr("target_conn_conf"), "S3ConnConf"));
    return build("NodeToCloudXferwork",
                 py::make_tuple(create_sockline(self, def.attr("source_node")), def.attr("target_conn_conf")));
  }
  // Reached when file_transfer_type equals none of the eight kinds, for instance after it was
  // overwritten or when a new kind has no branch above.
  vmr::raise(PyExc_NotImplementedError, "File transfer type: %S not supported.", type.ptr());
}

// May be called again after a transfer to run the same definition once more, with a fresh handler
// and worker. The status turns READY after both loads have succeeded; a failure leaves it as it
// was.
void get_ready(py::handle self) {
  // The handler about to be replaced has no further use for its worker.
  give_workers_back(self);
  try {
    self.attr("handler") = get_handler(self);
    py::object handler = self.attr("handler");
    handler.attr("load_source_file_status")();
    handler.attr("load_target_file_status")();
  } VMR_PASS_FORCED_UNWIND catch (...) {
    // Guarded so that an error while giving back cannot replace the one being handled, which is
    // then thrown on.
    vmr::guard_exception([&] { give_workers_back(self); }, [](auto&) {});
    throw;
  }
  self.attr("status") = state("READY");
}

// Calls the C++ get_ready directly, so an override of that method in a Python subclass is not used
// here. A handler that fails leaves the status at IN_PROGRESS, and a further call is refused until
// get_ready() has set READY again.
void transfer(py::handle self) {
  if (vmr::equal(self.attr("status"), state("INITIAL"))) get_ready(self);
  if (!vmr::equal(self.attr("status"), state("READY")) || self.attr("handler").is_none())
    vmr::raise(PyExc_SystemError, "Couldn't start transfer");
  // Set before the handler runs, so a second transfer() call made meanwhile, such as from the
  // progress callback, ends in the SystemError above.
  self.attr("status") = state("IN_PROGRESS");
  try {
    self.attr("handler").attr("transfer")();
  } VMR_PASS_FORCED_UNWIND catch (...) {
    vmr::guard_exception([&] { give_workers_back(self); }, [](auto&) {});
    throw;
  }
  // Comes before the status change, so whoever sees FINISHED finds the workers already handed
  // back.
  give_workers_back(self);
  self.attr("status") = state("FINISHED");
}

}  // namespace
}  // namespace xferdesk

VMR_MODULE(xferdesk, "File transfer manager: the transfer definition and the manager that picks its handler and worker.",
           ctx) {
  using namespace xferdesk;
  using vmr::Check;
  // The classes named in the annotation strings below, such as Fleet and Xferwork, are among the
  // names bound here.
  ctx.bind_imports({
      {"enum", "Enum", "Enum"},
      {"typing", "Callable", "Callable"},
      {"typing", "List", "List"},
      {"typing", "Optional", "Optional"},
      {"velmoracore.msgbase", "ConnConf", "ConnConf"},
      {"velmoracore.msgbase", "DiskioConnConf", "DiskioConnConf"},
      {"velmoracore.msgbase", "NodeFileConnConf", "NodeFileConnConf"},
      {"velmoracore.msgbase", "S3ConnConf", "S3ConnConf"},
      {"velmoracore.skyspec", "Fleet", "Fleet"},
      {"velmoracore.callhub", "Callhub", "Callhub"},
      {"velmoracore.sockline", "WebSocketClient", "WebSocketClient"},
      {"velmoracore.xferwork", "Xferwork", "Xferwork"},
  });
  const vmr::Param kSelf{"self"};
  // The member names are looked up as strings by kind(), so renaming one means changing kKinds,
  // location() and get_handler() too.
  vmr::IntValuedEnumBuilder(ctx, "FileTransferType",
                            {{"NODE_TO_LOCAL", 1}, {"LOCAL_TO_NODE", 2}, {"LOCAL_TO_LOCAL", 3}, {"LOCAL_TO_CLOUD", 4},
                             {"CLOUD_TO_CLOUD", 5}, {"CLOUD_TO_LOCAL", 6}, {"NODE_TO_SAME_NODE", 7}, {"NODE_TO_CLOUD", 8}})
      .doc("The kinds of file transfer, by source and target side.")
      .build();
  // state() finds these members by name in the same way.
  vmr::IntValuedEnumBuilder(ctx, "FileTransferStatus", {{"INITIAL", 1}, {"READY", 2}, {"IN_PROGRESS", 3}, {"FINISHED", 4}})
      .doc("Where a running transfer stands.")
      .build();
  vmr::ClassBuilder(ctx, "FileTransferDef")
      .doc("One requested transfer: both sides' connection configurations and nodes, the paths and options; "
           "its kind is worked out when it is built.")
      .method({"__init__",
               {kSelf,
                {"source_conn_conf", "ConnConf"},
                {"source_node", "Optional[Fleet]"},
                {"target_conn_conf", "ConnConf"},
                {"target_node", "Optional[Fleet]"},
                {"source_path_list", "List[str]"},
                {"target_dir_path", "Optional[str]", nullptr, Check::text},
                {"source_path_to_cut", "Optional[str]", "None"},
                {"skip_unmodified_files", nullptr, "True"}},
               nullptr, vmr::typed<def_init>(),
               "Keeps the arguments and sets file_transfer_type; SystemError for a pair of sides without a kind."})
      .property("source_text", {"source_text", {kSelf}, "str", vmr::typed<source_text>(),
                                "Where the files come from: the location, \" : \" and the cut text."})
      .property("target_text", {"target_text", {kSelf}, "str", vmr::typed<target_text>(),
                                "Where the files go: the location, \" : \" and the target folder."})
      .build();
  // _get_handler and _create_sockline are exposed for Python callers; get_ready and get_handler
  // use the C++ functions directly and do not go through these methods.
  vmr::ClassBuilder(ctx, "FileTransferManager")
      .doc("Runs one transfer: builds the handler of its kind with a worker of the node involved, loads both "
           "sides' file status, transfers, and gives the worker back.")
      .method({"__init__",
               {kSelf,
                {"callhub", "Callhub"},
                {"file_transfer_def", "FileTransferDef"},
                {"on_file_package_transferred", "Optional[Callable[[str, int], None]]", "None"}},
               nullptr, vmr::typed<manager_init>(), "Keeps the arguments; the status is INITIAL, no handler."})
      .method({"get_ready", {kSelf}, nullptr, vmr::typed<get_ready>(),
               "Builds a new handler (with a new worker) and loads both sides' file status; the status is READY."})
      .method({"transfer", {kSelf}, nullptr, vmr::typed<transfer>(),
               "Gets ready when still INITIAL, runs the handler's transfer and gives its worker back; FINISHED."})
      .method({"_get_handler", {kSelf}, "Xferwork", vmr::typed<get_handler>(), "The handler of the definition's kind."})
      .method({"_create_sockline", {kSelf, {"node", "Fleet"}}, "Optional[WebSocketClient]", vmr::typed<create_sockline>(),
               "A worker client of the node from Callhub.create_worker; SystemError with the result's message "
               "when it failed."})
      .build();
}
