/*
 * Turns a configuration object into AWS client settings: with the proxy off, no config and
 * verification on, the SSL switch unread; with it on, addresses 0 and 1 become botocore's http and
 * https proxies.
 */
#include "velmoracore/support/cloud/aws_client.hpp"

#include "velmoracore/support/interop/errors.hpp"
#include "velmoracore/support/interop/imports.hpp"

namespace vmr {
namespace {
constinit Import botocore_config{"botocore.config", "Config"};
}  // namespace

AwsClientSettings aws_client_settings(py::handle basecfg) {
  AwsClientSettings settings{py::none(), true};
  if (!truthy(basecfg.attr("proxy_enabled"))) return settings;
  py::object addresses = basecfg.attr("get_proxy_conf_tuple")();
  py::dict proxies;
  proxies["http"] = addresses[py::int_(0)];
  proxies["https"] = addresses[py::int_(1)];
  settings.config = botocore_config.get()(py::arg("proxies") = proxies);
  settings.verify = !truthy(basecfg.attr("network__disable_ssl_check"));
  return settings;
}

}  // namespace vmr
