// Helpers shared by the module's sources: host calls, owner-only file writes, the per-file state.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "basecfg.hpp"
#include "velmoracore/support/files/local_files.hpp"
#include "velmoracore/support/interop/gil.hpp"
#include "velmoracore/support/interop/ops.hpp"
#include "velmoracore/support/interop/state.hpp"

namespace basecfg {

namespace {

struct State {
  py::dict by_path;    // user-copy path -> index into entries
  py::dict by_parser;  // id(parser) -> index into entries
  std::vector<FileEntry*> entries;
  pid_t owner = 0;     // the process the entries' locks and depths are of
};

// The entries as this process has them. A forked child has only the thread that forked: a hold of
// an entry's lock by another thread is not its own, so such a lock starts free there.
State& state() {
  State& s = vmr::module_state<State>();
  const pid_t now = ::getpid();
  if (s.owner == now) return s;
  if (s.owner != 0) {
    for (FileEntry* e : s.entries) {
      if (vmr::truthy(e->lock.attr("_is_owned")())) continue;
      e->lock.attr("_at_fork_reinit")();
      e->changing = 0;
    }
  }
  s.owner = now;
  return s;
}

// The descriptors of the lock files held open (each with the thread holding it). A forked child
// shares what they lock: it closes those of the other threads at once, so that the lock ends when
// its holder in the parent lets it go. The list is changed, and a descriptor opened or closed, only
// under its mutex, which a fork waits for.
std::mutex g_lock_files_mutex;
std::vector<std::pair<int, pthread_t>>& lock_files() {
  static auto* held = new std::vector<std::pair<int, pthread_t>>();
  return *held;
}

void lock_files_before_fork() { g_lock_files_mutex.lock(); }
void lock_files_after_fork_in_parent() { g_lock_files_mutex.unlock(); }
void lock_files_after_fork_in_child() {
  auto& held = lock_files();
  const pthread_t self = ::pthread_self();
  std::erase_if(held, [&](const std::pair<int, pthread_t>& h) {
    if (::pthread_equal(h.second, self)) return false;
    ::close(h.first);
    return true;
  });
  g_lock_files_mutex.unlock();
}

// A failed system call, carried out of the unlocked section and raised as the host's OSError.
struct IoFailure {
  int err;
  std::string path;
};

[[noreturn]] void raise_io(const IoFailure& f) {
  errno = f.err;
  PyErr_SetFromErrnoWithFilename(PyExc_OSError, f.path.c_str());
  throw py::error_already_set();
}

}  // namespace

py::object module_name(const char* name) { return vmr::this_module().attr(name); }

py::str module_folder() {
  py::handle m = vmr::this_module();
  if (vmr::has_attr(m, "__file__")) return py::str(os_path.get().attr("dirname")(m.attr("__file__")));
  // While the module body runs the importer has not set __file__ yet: ask the loader instead.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&module_folder), &info) && info.dli_fname)
    return py::str(os_path.get().attr("dirname")(os_path.get().attr("abspath")(py::str(info.dli_fname))));
  vmr::raise(PyExc_ImportError, "cannot find the folder of module basecfg");
}

void add_property(vmr::ClassBuilder& cls, const char* name, const vmr::FunctionSpec& getter, py::handle get_data,
                  const vmr::FunctionSpec* setter, py::handle set_data) {
  py::object fget = cls.function(getter, vmr::Binding::instance_method, get_data);
  py::object fset = setter ? cls.function(*setter, vmr::Binding::instance_method, set_data) : py::object(py::none());
  cls.attr(name, py::module_::import("builtins").attr("property")(fget, fset));
}

py::str join_text(std::initializer_list<py::handle> parts) {
  py::list items;
  for (py::handle p : parts) items.append(py::str(p));
  return py::str("").attr("join")(items);
}

py::str path_join(std::initializer_list<py::handle> parts) {
  py::tuple args(parts.size());
  size_t i = 0;
  for (py::handle p : parts) args[i++] = py::reinterpret_borrow<py::object>(p);
  return py::str(os_path.get().attr("join")(*args));
}

bool path_exists(py::handle path) { return truthy(os_path.get().attr("exists")(path)); }

py::str home_dir() { return py::str(pathlib_path.get().attr("home")()); }

py::object new_parser() {
  // No interpolation: values holding "%" (percent-encoded passwords, connection strings) are
  // stored and read back as they are.
  return configparser_mod.get().attr("ConfigParser")(py::arg("interpolation") = py::none());
}

void log(py::handle logger, const char* level, py::handle msg, bool exc_info) {
  if (exc_info)
    logger.attr(level)(msg, py::arg("exc_info") = true);
  else
    logger.attr(level)(msg);
}

py::str describe_failure(py::handle exc) {
  py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()));
  py::str text = py::str(type.attr("__name__"));
  if (PyErr_GivenExceptionMatches(type.ptr(), PyExc_KeyError)) return join_text({text, py::str(" "), py::str(exc)});
  if (vmr::has_attr(exc, "section") && !py::object(exc.attr("section")).is_none())
    text = join_text({text, py::str(" in section ["), exc.attr("section"), py::str("]")});
  if (vmr::has_attr(exc, "option") && !py::object(exc.attr("option")).is_none())
    text = join_text({text, py::str(", key "), exc.attr("option")});
  if (vmr::has_attr(exc, "lineno") && !py::object(exc.attr("lineno")).is_none())
    text = join_text({text, py::str(" at line "), exc.attr("lineno")});
  if (PyErr_GivenExceptionMatches(type.ptr(), PyExc_UnicodeDecodeError))
    text = join_text({text, py::str(" at byte "), exc.attr("start")});
  return text;
}

py::str mask() { return py::str("********"); }

std::string utf8(py::handle text) {
  Py_ssize_t size = 0;
  const char* p = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!p) vmr::rethrow();
  return std::string(p, static_cast<size_t>(size));
}

namespace {

// Reads an open file to its end, or until it has given more than `limit` bytes (then true);
// a failure leaves its errno in `err`. Runs without the interpreter lock.
bool read_to_end(int fd, std::string& data, size_t limit, int& err) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    if (n == 0) return false;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > limit) return true;
  }
}

}  // namespace

std::string read_bytes(const std::string& path) {
  std::string data;
  IoFailure failure{0, path};
  vmr::without_lock([&] {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      failure.err = errno;
      return;
    }
    read_to_end(fd, data, std::string::npos, failure.err);
    ::close(fd);
  });
  if (failure.err) raise_io(failure);
  return data;
}

SettingsText read_settings_file(const std::string& path) {
  static const char* const kTooLarge = "it is larger than 256 KiB";
  SettingsText file;
  IoFailure failure{0, path};
  vmr::without_lock([&] {
    // A FIFO, a device or a folder is never opened for reading, so reading cannot wait.
    const vmr::files::Opened opened = vmr::files::open_regular(path);
    if (opened.irregular || opened.error == EISDIR) {
      file.opened = true;
      file.problem = "it is not a regular file";
      return;
    }
    if (opened.fd < 0) return;
    vmr::files::Fd fd(opened.fd);
    file.opened = true;
    if (static_cast<unsigned long long>(opened.size) > kMaxSettingsBytes ||
        read_to_end(fd.get(), file.data, kMaxSettingsBytes, failure.err)) {  // or it grew while read
      file.problem = kTooLarge;
      file.data.clear();
    }
  });
  if (failure.err) raise_io(failure);
  return file;
}

void write_private_file(const std::string& path, const std::string& data) {
  // Written beside the target under a name of its own, flushed, then moved over it: a crash or a
  // full disk never leaves half a file, and the file is readable by its owner only.
  const int err = vmr::without_lock([&] { return vmr::files::replace_file(path, data.data(), data.size(), 0600); });
  if (err) raise_io({err, path});
}

void make_private_dirs(py::handle path) {
  // Another process may make the same folders at the same moment (processes started together in a
  // new home): a folder that is there by then is taken.
  os_mod.get().attr("makedirs")(path, py::arg("mode") = 0700, py::arg("exist_ok") = true);
  os_mod.get().attr("chmod")(path, 0700);
}

// --- per-file state -------------------------------------------------------------------------

FileEntry* entry_for_path(py::handle path) {
  State& s = state();
  py::object key = os_path.get().attr("abspath")(path);
  PyObject* index = PyDict_GetItemWithError(s.by_path.ptr(), key.ptr());
  if (!index) {
    if (PyErr_Occurred()) vmr::rethrow();
    return nullptr;
  }
  return s.entries.at(py::reinterpret_borrow<py::int_>(index).cast<size_t>());
}

FileEntry& add_entry(py::handle path, py::object parser) {
  State& s = state();
  auto* e = new FileEntry{threading_rlock.get()(), parser, snapshot(parser), py::str(path)};
  py::int_ index(s.entries.size());
  s.entries.push_back(e);
  s.by_path[os_path.get().attr("abspath")(path)] = index;
  s.by_parser[py::int_(reinterpret_cast<uintptr_t>(parser.ptr()))] = index;
  return *e;
}

FileEntry& entry_of(py::handle self) {
  State& s = state();
  py::object parser = self.attr("config");
  py::int_ id(reinterpret_cast<uintptr_t>(parser.ptr()));
  PyObject* index = PyDict_GetItemWithError(s.by_parser.ptr(), id.ptr());
  if (index) {
    FileEntry* e = s.entries.at(py::reinterpret_borrow<py::int_>(index).cast<size_t>());
    if (e->parser.is(parser)) return *e;
  } else if (PyErr_Occurred()) {
    vmr::rethrow();
  }
  // A parser this module did not hand out (a subclass replaced `config`): it gets its own entry.
  py::object path = self.attr("get_config_file_path")();
  return add_entry(path, parser);
}

ProcessLock::ProcessLock(py::handle path) {
  std::string lock_path = utf8(py::str(path)) + ".lock";
  IoFailure failure{0, lock_path};
  const int fd = vmr::without_lock([&] {
    std::lock_guard<std::mutex> listed(g_lock_files_mutex);
    // A link planted at the lock's name is never followed: the lock fails instead.
    int opened = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (opened < 0) failure.err = errno;
    else lock_files().emplace_back(opened, ::pthread_self());
    return opened;
  });
  if (failure.err) raise_io(failure);
  fd_ = fd;
  for (;;) {
    const int err = vmr::without_lock([&] { return ::flock(fd, LOCK_EX) == 0 ? 0 : errno; });
    if (err == 0) break;
    // A signal broke the wait for the process that holds the lock: its handler runs here, so
    // Ctrl-C ends the wait; a handler that returns lets it go on.
    if (err == EINTR && PyErr_CheckSignals() == 0) continue;
    close_lock_file();
    if (err == EINTR) vmr::rethrow();
    failure.err = err;
    raise_io(failure);
  }
}

void ProcessLock::close_lock_file() {
  if (fd_ < 0) return;
  std::lock_guard<std::mutex> listed(g_lock_files_mutex);
  std::erase_if(lock_files(), [&](const std::pair<int, pthread_t>& h) { return h.first == fd_; });
  ::close(fd_);  // closing releases the lock
  fd_ = -1;
}

ProcessLock::~ProcessLock() { close_lock_file(); }

void install_fork_handlers() {
  static bool installed = false;
  if (installed) return;
  if (int err = ::pthread_atfork(lock_files_before_fork, lock_files_after_fork_in_parent,
                                 lock_files_after_fork_in_child)) {
    errno = err;
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
  }
  installed = true;
}

Transaction::Transaction(py::handle self) : lock_(self), entry_(&entry_of(self)) {
  if (entry_->changing++ > 0) return;
  try {
    const bool existed = path_exists(entry_->path);
    py::object path = self.attr("get_config_file_path")();
    others_.emplace(path);
    // A copy just made from the defaults holds nothing that others wrote.
    if (existed) refresh(*entry_, path);
  } VMR_PASS_FORCED_UNWIND catch (...) {
    --entry_->changing;
    throw;
  }
}

Transaction::~Transaction() { --entry_->changing; }

FileLock::FileLock(py::handle self) : lock_(entry_of(self).lock) { lock_.attr("acquire")(); }

FileLock::~FileLock() {
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  PyObject* r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
  if (!r) PyErr_Clear();
  Py_XDECREF(r);
  PyErr_Restore(type, value, trace);
}

}  // namespace basecfg
