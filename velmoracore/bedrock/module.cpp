#include "bedrock.hpp"
#include "velmoracore/support/interop/module.hpp"
#include "velmoracore/support/interop/state.hpp"

namespace bedrock {

State& state() { return vmr::module_state<State>(); }

constinit vmr::Import util_object_meta_text{"velmoracore.util", "ObjectMetaTextUtil"};
constinit vmr::Import util_date{"velmoracore.util", "DateUtil"};
constinit vmr::Import os_path_join{"os.path", "join"};
constinit vmr::Import os_path_exists{"os.path", "exists"};
constinit vmr::Import path_home{"pathlib", "Path.home"};
constinit vmr::Import traceback_format_exc{"traceback", "format_exc"};
constinit vmr::Import json_dumps{"json", "dumps"};
constinit vmr::Import json_loads{"json", "loads"};

}  // namespace bedrock

VMR_MODULE(bedrock, "Core definitions: shared constants, operation results, enumerations and restoration of saved objects.",
           ctx) {
  // The utility classes are taken now: the module does not load without them.
  bedrock::util_object_meta_text.get();
  bedrock::util_date.get();
  bedrock::build_constants(ctx);
  bedrock::build_err(ctx);
  bedrock::build_core_type(ctx);
  bedrock::build_engine(ctx);
  bedrock::build_function_meta(ctx);
  bedrock::build_connections(ctx);
  bedrock::build_opresult(ctx);
  bedrock::build_deploy(ctx);
  bedrock::build_resources(ctx);
  bedrock::build_exceptions(ctx);
  bedrock::build_interaction(ctx);
  bedrock::build_file_type(ctx);
  bedrock::build_deserializer(ctx);
}
