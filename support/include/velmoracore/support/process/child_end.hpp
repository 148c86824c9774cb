// Waiting for an outside program started with pipes (a subprocess.Popen in bytes mode). Reading
// its pipes to their end is no way to learn that it ended: a child it started (a browser opener,
// an ssh proxy helper) can hold them open long after. The wait here ends with the program itself.
#pragma once

#include "velmoracore/support/interop/py.hpp"

namespace vmr {

// How long the pipes of a program that has ended (or was killed) are still read before they are
// closed, for what it wrote just before its end.
inline constexpr double kChildPipeGraceSecs = 2.0;

struct ChildEnd {
  py::object out;          // what it wrote to its standard output pipe (bytes; None without a pipe)
  py::object err;          // the same for its standard error pipe
  bool timed_out = false;  // it still ran at the time-out and was killed
};

// Reads the pipes of `child` until it has ended, for at most `timeout` seconds (None: as long as it
// runs). A child that ends while a process of its own still holds its pipes has ended all the same:
// they are read `grace` seconds more, then closed. At the time-out the child is killed, and what it
// wrote is read for `grace` seconds more. Its exit status is then in `child.returncode`.
ChildEnd await_child(py::handle child, py::handle timeout, double grace = kChildPipeGraceSecs);

}  // namespace vmr
