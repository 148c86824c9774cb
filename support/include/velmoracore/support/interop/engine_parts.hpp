// The parts of the frame engines (Dask, pandas on Spark, pandas) that are no public API of theirs:
// the core every module's checks of them stand on, and the parts more than one module reads. A part
// is checked once per process (and module) for its shape, that it behaves as the package reads it on a
// small frame, not only that its name is there; where it does not (a release changed or dropped it)
// the module takes the part's fallback of the engine's public API, or refuses the step naming the part,
// rather than failing later in a computation. The environment variable VMR_ENGINE_PARTS_REMOVED (names,
// separated by commas or spaces, read at the first check) takes parts away, so that every fallback can
// be tried. The step engine's own parts are declared in its engine_parts.hpp on this core.
#pragma once

#include <initializer_list>
#include <vector>

#include "velmoracore/support/interop/imports.hpp"

namespace vmr::engine_parts {

// Whether VMR_ENGINE_PARTS_REMOVED names the part.
bool removed(const char* name);
// Whether the entry imports (a missing module or attribute is no error here), with every attribute
// of `attrs`.
bool present(Import& entry);
bool present_with(Import& entry, std::initializer_list<const char*> attrs);
// The part's check run once: true where it holds, false where it does not or raises an Exception
// (a part that changed shape), or where the part is taken away. `known` keeps the answer (0: not yet).
bool checked_once(signed char& known, const char* name, bool (*check)());

// The parts more than one module reads, each with its fallback of the public API.
enum class Shared : unsigned char {
  dask_meta,     // a Dask collection's _meta, its frame (or column) of no rows of its types
                 // (fallback: Dask's make_meta of the collection, which gives the same)
  spark_anchor,  // a pandas-on-Spark column's _psdf, the frame it is of, with pandas on Spark's
                 // same_anchor and the internal frame of a frame's columns (fallback: columns are
                 // taken to be of different frames, lined up by pandas on Spark's concat)
  pandas_manager,  // pandas' Series._from_mgr of a SingleBlockManager, and the _name its _metadata
                   // keeps a column's name in: a column made of an array with no pass over it
                   // (fallback: pandas' Series of the array's own type, not copied)
  pandas_constructor,  // a pandas column's _constructor, the class a subclass's answers are made
                       // with (fallback: the column's own class)
  count_
};
bool shared(Shared part);
const char* shared_name(Shared part);

// A Dask collection's frame or column of no rows of its types; `value` itself where it is no Dask
// collection (a pandas column, a number).
py::object dask_meta(py::handle collection);
py::object dask_meta_or_itself(py::handle value);
// The pandas column of `values` (a numpy array, held as it is), `index` and `name`.
py::object pandas_series_of(py::handle values, py::handle index, py::handle name);
// The class pandas makes a column like `column` with.
py::object pandas_constructor(py::handle column);

// Whether the pandas-on-Spark columns are all of one frame (false where the part is missing).
bool spark_one_frame(const std::vector<py::object>& columns);
// The pandas-on-Spark columns (of one frame, as spark_one_frame tells) as one frame of that frame's
// rows with no job, or an empty object where the part is missing or the columns are not so.
py::object spark_frame_of_columns(const py::list& columns);

}  // namespace vmr::engine_parts
