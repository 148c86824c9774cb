// The module frame of velmoracore.xferwork: its imports, in the order they load, then the
// fourteen classes in declaration order.
#include "velmoracore/support/interop/module.hpp"
#include "xferwork.hpp"

// Fills the module in two stages: the imported names are bound first, then each add_ function
// builds its classes. The add_ calls depend on one another through the module itself, because a
// derived class finds its base by reading an attribute of the module.
VMR_MODULE(xferwork, "File transfer handlers: one per pair of source and target (local disk, worker node, S3), "
                     "with the loaders of file status.", ctx) {
  using namespace xferwork;
  // An entry holds the module to import from, the attribute to take and the name it is bound to.
  // The nullptr in the entry for os means that no attribute is taken and the name stands for the
  // module itself.
  ctx.bind_imports({
      {"os", nullptr, "os"},
      {"abc", "ABC", "ABC"},
      {"abc", "abstractmethod", "abstractmethod"},
      {"typing", "Callable", "Callable"},
      {"typing", "List", "List"},
      {"typing", "Optional", "Optional"},
      {"boto3.session", "Session", "Session"},
      {"botocore.client", "BaseClient", "BaseClient"},
      {"botocore.config", "Config", "Config"},
      {"velmoracore.basecfg", "log_manager_glbl", "log_manager_glbl"},
      {"velmoracore.basecfg", "basecfg_glbl", "basecfg_glbl"},
      {"velmoracore.bedrock", "OPResult", "OPResult"},
      {"velmoracore.msgbase", "ConnConf", "ConnConf"},
      {"velmoracore.msgbase", "VMRRequest", "VMRRequest"},
      {"velmoracore.msgbase", "S3ConnConf", "S3ConnConf"},
      {"velmoracore.msgbase", "DiskioConnConf", "DiskioConnConf"},
      {"velmoracore.msgbase", "NodeFileConnConf", "NodeFileConnConf"},
      {"velmoracore.msgdefs", "FileStatus", "FileStatus"},
      {"velmoracore.msgdefs", "UploadFilesRequest", "UploadFilesRequest"},
      {"velmoracore.msgdefs", "UploadFilesToCloudRequest", "UploadFilesToCloudRequest"},
      {"velmoracore.msgdefs", "GetObjectStorageMetaRequest", "GetObjectStorageMetaRequest"},
      {"velmoracore.msgdefs", "GetObjectStorageMetaResponse", "GetObjectStorageMetaResponse"},
      {"velmoracore.msgdefs", "ObjectStorageMeta", "ObjectStorageMeta"},
      {"velmoracore.msgdefs", "GetFileStatusRequest", "GetFileStatusRequest"},
      {"velmoracore.msgdefs", "GetFileStatusResponse", "GetFileStatusResponse"},
      {"velmoracore.msgdefs", "DownloadFilesRequest", "DownloadFilesRequest"},
      {"velmoracore.msgdefs", "CopyFilesRequest", "CopyFilesRequest"},
      {"velmoracore.msgdefs", "UploadNodeFilesToCloudRequest", "UploadNodeFilesToCloudRequest"},
      {"velmoracore.diskio", "Diskio", "Diskio"},
      {"velmoracore.util", "OSHelper", "OSHelper"},
      {"velmoracore.sockline", "WebSocketClient", "WebSocketClient"},
      {"velmoracore.sockwire", "APIFooter", "APIFooter"},
  });
  // Upload and node-side methods fetch the loaders from the module by name when a listing runs, so
  // these classes must keep the names used there.
  add_loaders(ctx);        // FileStatusLoader, DiskioStatusLoader, NodeFileStatusLoader, CloudFileStatusLoader
  // Has to precede add_upload_base() and add_node_side(), which both read Xferwork from the module
  // to use it as a base class.
  add_base(ctx);           // Xferwork
  // Has to precede add_upload_kinds(), whose two classes derive from UploadXferwork.
  add_upload_base(ctx);    // UploadXferwork
  add_download(ctx);       // NodeToLocalXferwork
  add_local_copy(ctx);     // LocalToLocalXferwork
  add_upload_kinds(ctx);   // LocalToNodeXferwork, LocalToCloudXferwork
  add_cloud(ctx);          // CloudToCloudXferwork, CloudToLocalXferwork
  add_node_side(ctx);      // NodeToSameNodeXferwork, NodeToCloudXferwork
}
