// The TEXT formulas: one table of bodies gathered from the families.
#include <vector>

#include "formulas.hpp"
#include "text_forms.hpp"

namespace wrangle2 {

namespace text {

py::object per_partition(py::handle col, std::function<py::object(py::handle)> fn) {
  py::cpp_function part([fn](py::object p) { return fn(p); });
  if (py::hasattr(col, "map_partitions")) return col.attr("map_partitions")(part);
  if (py::hasattr(col, "pandas_on_spark")) return col.attr("pandas_on_spark").attr("transform_batch")(part);
  return py::object();
}

}  // namespace text

std::span<const BodyDef> text_bodies() {
  static const std::vector<BodyDef> table = [] {
    std::vector<BodyDef> all;
    for (auto family : {text::case_bodies(), text::trim_bodies(), text::search_bodies(), text::slice_bodies(),
                        text::join_bodies()})
      all.insert(all.end(), family.begin(), family.end());
    return all;
  }();
  return table;
}

}  // namespace wrangle2
