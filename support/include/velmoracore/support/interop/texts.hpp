// Texts between the host and C++: UTF-8 forms that keep lone surrogates (file names the file
// system could not decode come back as they were) and the bytes the operating system gets for a
// path text.
#pragma once

#include <string>

#include "velmoracore/support/interop/py.hpp"

namespace vmr {

// The UTF-8 form of a text (lone surrogates passed through).
std::string utf8(py::handle text);
// A text from its UTF-8 form (lone surrogates passed through).
py::str text(const std::string& s);
// os.fsencode of a path text; a NUL inside is refused ("embedded null byte") as the host's open
// refuses it, so the path checked is the path used.
std::string fs_form(py::handle path);
// OSError (of the errno's subclass) for `err`, naming `path`.
[[noreturn]] void raise_os_error(int err, py::handle path);

}  // namespace vmr
