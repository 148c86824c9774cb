// Made-up rows of a frame's types: a step on a lazy engine tries its work on them to learn the
// types of its answer before any part is computed.
#pragma once

#include "velmoracore/support/interop/py.hpp"

namespace vmr {

// Two rows of made-up values for an empty pandas frame (or series) `empty`, the same values Dask's
// `meta_nonempty` makes (1 for numbers, "foo" for objects, the first category, 1970-01-01 for
// dates, a missing cell beside 1 for nullable numbers), its labels, index name and attrs kept.
// Made with pandas alone for the types pandas on Spark holds, so that engine runs without Dask
// installed; any other type is made by Dask's own helper.
py::object made_up_rows(py::handle empty);

}  // namespace vmr
