// Work a package call leaves unfinished when the process exits first: the temporary file (or
// folder) it was writing beside a target and the program it waited for. A call notes such work for
// as long as it does it; a call cut short at the process's exit never drops its note, and at the
// very end of the exit the noted files are removed and the noted programs ended (with their
// process groups). Programs and socket reads of calls still under way once the exit's wait for
// calls is over are ended (shut down) then. The notes are process-wide (velmoracore._vmrsupport keeps them) and usable
// without the interpreter lock; a forked child starts with none.
#pragma once

#include <cstdint>
#include <string>

namespace vmr {

class ExitNote {
 public:
  ExitNote() = default;
  static ExitNote temp_file(const std::string& path);
  static ExitNote temp_folder(const std::string& path);
  static ExitNote child(int pid);
  // A read under way on a socket: shut down should the call still be under way when the exit's
  // wait for calls ends. The note goes before the socket is closed.
  static ExitNote socket(int fd);
  ExitNote(ExitNote&& other) noexcept : token_(other.token_), refused_(other.refused_) { other.token_ = 0; }
  ExitNote& operator=(ExitNote&& other) noexcept;
  ExitNote(const ExitNote&) = delete;
  ExitNote& operator=(const ExitNote&) = delete;
  ~ExitNote() { drop(); }

  // True once the process is past the end of its exit: nothing is noted any more, and work that
  // would need a note is not to be started.
  bool refused() const { return refused_; }
  // The work is done (or undone by the caller): the note goes.
  void drop();

 private:
  ExitNote(std::uint64_t token, bool refused) : token_(token), refused_(refused) {}
  std::uint64_t token_ = 0;
  bool refused_ = false;
};

}  // namespace vmr
