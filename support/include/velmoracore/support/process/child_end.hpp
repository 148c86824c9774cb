// Starting, waiting for and ending an outside program (a subprocess.Popen in bytes mode). Reading
// its pipes to their end is no way to learn that it ended: a child it started (a browser opener,
// an ssh proxy helper) can hold them open long after. The wait here ends with the program itself.
// A program is started in a session of its own, so that ending it (at a time-out, at a disconnect)
// ends its whole process group: what it started goes with it, and a program that ends normally
// leaves its children to their work. It is started through the package's starter program
// (_vmrchild beside the modules), which ends that group should this process end first, however it
// ends (SIGTERM from a supervisor or `timeout`, a closed terminal, SIGKILL): nothing it started
// outlives the script that ran it.
#pragma once

#include "velmoracore/support/interop/py.hpp"

namespace vmr {

// How long the pipes of a program that has ended (or was killed) are still read before they are
// closed, for what it wrote just before its end.
inline constexpr double kChildPipeGraceSecs = 2.0;

// How long a program's group is given after SIGTERM before SIGKILL ends what is left of it.
inline constexpr double kChildTermGraceSecs = 2.0;

// subprocess.Popen(argv, **keywords), in a session and process group of its own, through the
// starter: the child's pid is the starter's, which leads the group, passes signals on to the program
// and ends with its status; a program that cannot be started raises as Popen raises (OSError naming
// it). Without the starter (not built on this system) the program is the child itself. The child
// keeps this process's end of the starter's watch (a forked child of this process never has it,
// nor does a program it runs); await_child lets go of it. A signal that comes while the program
// starts (Ctrl-C) is handled once the child is returned, at the caller's next step of Python code.
py::object start_child(py::handle argv, py::dict keywords);

// Ends the program and its process group: SIGTERM to the group, then SIGKILL to whatever of it
// still runs after `grace` seconds (sooner when the whole group is gone by then). A program not started
// by start_child is killed alone, as is a program on a system without process groups.
void end_child(py::handle child, double grace = kChildTermGraceSecs);

// SIGKILL to the program and its process group at once, for a caller that cannot wait; nothing
// is sent once the program has been waited for.
void kill_child(py::handle child);

struct ChildEnd {
  py::object out;          // what it wrote to its standard output pipe (bytes; None without a pipe)
  py::object err;          // the same for its standard error pipe
  bool timed_out = false;  // it still ran at the time-out and was killed
};

// Reads the pipes of `child` until it has ended, for at most `timeout` seconds (None: as long as it
// runs). A child that ends while a process of its own still holds its pipes has ended all the same:
// they are read `grace` seconds more, then closed. At the time-out the child and its group are ended
// (end_child), and what it wrote is read for `grace` seconds more. Its exit status is then in
// `child.returncode`.
ChildEnd await_child(py::handle child, py::handle timeout, double grace = kChildPipeGraceSecs);

}  // namespace vmr
