// Files written as a whole: the text goes into a new file beside the target (owner-only from the
// moment it exists), gets its final permissions, and is then moved over the target. A failure at
// any step leaves the former file as it was and no half-written one beside it.
#pragma once

#include "velmoracore/support/interop/py.hpp"

namespace vmr {

// Writes `text` (a str, in the host's text mode) into `target`; `final_mode` is applied before the
// move (e.g. 0600, or 0400 for a private key). Raises what the file system raises.
void write_file_beside(py::handle target, py::handle text, long final_mode);

}  // namespace vmr
