// The settings every AWS SDK client of the system is made with, from the core configuration.
#pragma once

#include "velmoracore/support/interop/py.hpp"

namespace vmr {

struct AwsClientSettings {
  py::object config;   // a botocore Config carrying the proxy addresses, or None without a proxy
  bool verify = true;  // certificate verification; it can be switched off only together with a proxy
};

// From `basecfg` (a Basecfg): without a proxy, no Config and verification on; with one, a Config
// whose `proxies` map "http" and "https" to the two addresses of get_proxy_conf_tuple, and
// verification unless network__disable_ssl_check is set. Callers say themselves, in their own
// log, when verification is off.
AwsClientSettings aws_client_settings(py::handle basecfg);

}  // namespace vmr
