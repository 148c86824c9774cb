// The classes of module velmoracore.bedrock, each built by one function, in module order, and
// what the module keeps across calls.
#pragma once

#include "velmoracore/support/interop/classes.hpp"
#include "velmoracore/support/interop/imports.hpp"

namespace bedrock {

void build_constants(vmr::ModuleContext& ctx);          // Bedrock
void build_err(vmr::ModuleContext& ctx);                // Err
void build_core_type(vmr::ModuleContext& ctx);          // VMRCoreType
void build_engine(vmr::ModuleContext& ctx);             // VMREng
void build_function_meta(vmr::ModuleContext& ctx);      // VMRFunction
void build_connections(vmr::ModuleContext& ctx);        // VMRConn, VMRConnNames, VMRConnIcons
void build_opresult(vmr::ModuleContext& ctx);           // OPResultErrorCode, OPResult
void build_deploy(vmr::ModuleContext& ctx);             // CurrentNodeDeployUtil
void build_resources(vmr::ModuleContext& ctx);          // ResourceAddress, AWSResourceAddress
void build_exceptions(vmr::ModuleContext& ctx);         // VMRException, SSOException
void build_interaction(vmr::ModuleContext& ctx);        // SdkInteraction
void build_file_type(vmr::ModuleContext& ctx);          // VMRFileType
void build_deserializer(vmr::ModuleContext& ctx);       // VmrDeserializer

// The module's own classes that its bodies use, as built (strong references). Their attributes
// are read at each use, so a switched Bedrock.DEBUG or a replaced report method is seen.
struct State {
  py::object bedrock;       // Bedrock
  py::object engine;        // VMREng
  py::object opresult;      // OPResult
  py::object file_type;     // VMRFileType
  py::object deserializer;  // VmrDeserializer
};
State& state();

// Outside names the bodies call.
extern vmr::Import util_object_meta_text;  // velmoracore.util.ObjectMetaTextUtil (taken when the module loads)
extern vmr::Import util_date;              // velmoracore.util.DateUtil (taken when the module loads)
extern vmr::Import os_path_join;
extern vmr::Import os_path_exists;
extern vmr::Import path_home;              // pathlib.Path.home
extern vmr::Import traceback_format_exc;            // traceback.format_exc
extern vmr::Import json_dumps;
extern vmr::Import json_loads;

}  // namespace bedrock
