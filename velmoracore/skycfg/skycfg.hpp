// Module velmoracore.skycfg: saved cloud account configurations (Skycfg) and their manager
// (SkycfgManager). Shared declarations of the module's sources.
#pragma once

#include "velmoracore/support/interop/classes.hpp"
#include "velmoracore/support/interop/imports.hpp"
#include "velmoracore/support/interop/ops.hpp"

namespace skycfg {

inline constinit vmr::Import log_manager_glbl{"velmoracore.basecfg", "log_manager_glbl"};
inline constinit vmr::Import sso_exception{"velmoracore.bedrock", "SSOException"};
inline constinit vmr::Import sdk_interaction{"velmoracore.bedrock", "SdkInteraction"};
inline constinit vmr::Import aws_cloud_auth{"velmoracore.skyspec", "AWSCloudAuth"};
inline constinit vmr::Import cloud_regions{"velmoracore.skyspec", "CloudRegions"};
inline constinit vmr::Import stsauth_class{"velmoracore.stsauth", "Stsauth"};

// The keys of a configuration entry, in the order the entry holds them, with their fields.
struct EntryKey {
  const char* key;
  const char* field;
};
inline constexpr EntryKey kEntryKeys[] = {
    {"cloud", "cloud"},
    {"cloud_region", "cloud_region_name"},
    {"profile", "profile"},
    {"account_id", "account_id"},
    {"user_name", "user_name"},
    {"access_key", "access_key"},
    {"secret_key", "secret_key"},
    {"instance_profile_name", "instance_profile_name"},
    {"mfa_device", "mfa_device"},
};

using vmr::is_instance;
bool non_empty_text(py::handle value);
py::object skycfg_class();
// The settings object whose credential store keeps the accounts' secret access keys, looked up
// at each use (callers and tests replace basecfg_glbl).
py::object account_store();

// Every field a configuration entry holds, in entry order: what the manager's shared objects are
// told apart by.
py::tuple full_identity(py::handle skycfg);

void build_skycfg(vmr::ModuleContext& ctx);   // Skycfg
void build_manager(vmr::ModuleContext& ctx);  // SkycfgManager

}  // namespace skycfg
