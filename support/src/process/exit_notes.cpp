#include "velmoracore/support/process/exit_notes.hpp"

#include "velmoracore/support/interop/function_api.hpp"

namespace vmr {

ExitNote ExitNote::temp_file(const std::string& path) {
  const function_api::Api* api = function_api::api_if_loaded();
  if (!api) return ExitNote();
  const std::uint64_t token = api->note_temp(path.c_str(), 0);
  return ExitNote(token, token == 0);
}

ExitNote ExitNote::temp_folder(const std::string& path) {
  const function_api::Api* api = function_api::api_if_loaded();
  if (!api) return ExitNote();
  const std::uint64_t token = api->note_temp(path.c_str(), 1);
  return ExitNote(token, token == 0);
}

ExitNote ExitNote::child(int pid) {
  const function_api::Api* api = function_api::api_if_loaded();
  if (!api) return ExitNote();
  const std::uint64_t token = api->note_child(pid);
  return ExitNote(token, token == 0);
}

ExitNote ExitNote::socket(int fd) {
  const function_api::Api* api = function_api::api_if_loaded();
  if (!api) return ExitNote();
  const std::uint64_t token = api->note_socket(fd);
  return ExitNote(token, token == 0);
}

ExitNote& ExitNote::operator=(ExitNote&& other) noexcept {
  if (this != &other) {
    drop();
    token_ = other.token_;
    refused_ = other.refused_;
    other.token_ = 0;
  }
  return *this;
}

void ExitNote::drop() {
  if (token_ == 0) return;
  if (const function_api::Api* api = function_api::api_if_loaded()) api->forget(token_);
  token_ = 0;
}

}  // namespace vmr
