// What a worksheet file cannot bring back into this version: steps it cannot restore (a file of a
// newer version, a damaged step) and the right-hand tables of joins that were handed over in
// memory. Opening keeps what it can and says what is missing; saving never drops the steps left
// out without saying so.
#include <utility>
#include <vector>

#include "sheetdesk.hpp"
#include "velmoracore/support/interop/ops.hpp"

namespace sheetdesk {
namespace {

constinit vmr::Import realpath{"os.path", "realpath"};
constinit vmr::Import expanduser{"os.path", "expanduser"};
constinit vmr::Import samefile{"os.path", "samefile"};

// The worksheet's attribute that holds the record of the steps its file had but it left out.
constexpr const char* kLeftOut = "left_out_steps";

// The stored step kind as shown in messages.
py::str stored_kind(py::handle entry) {
  if (!PyDict_Check(entry.ptr())) return py::str("?");
  return vmr::guard_exception(
      [&]() -> py::str {
        py::object kind = py::reinterpret_borrow<py::dict>(entry).attr("get")("step_type");
        return PyUnicode_Check(kind.ptr()) ? py::str(kind) : py::str(py::repr(kind));
      },
      [](py::error_already_set&) -> py::str { return py::str("?"); });
}

// Why a stored step cannot be restored, or None when it can. A kind this version lacks is told
// apart before the step is built, so the restoring reports nothing of its own.
py::object why_unreadable(py::handle entry) {
  if (!PyDict_CheckExact(entry.ptr())) return py::str("cannot be read (it is no step record)");
  return vmr::guard_exception(
      [&]() -> py::object {
        py::object kind = py::reinterpret_borrow<py::dict>(entry).attr("get")("step_type");
        const bool known = vmr::guard_exception(
            [&] {
              step_type.get().attr("from_value")(kind);
              return true;
            },
            [](py::error_already_set&) { return false; });
        if (!known) return py::str("is of a kind this version does not know");
        step_class.get().attr("create_from_dict")(entry);
        return py::none();
      },
      [](py::error_already_set& e) -> py::object {
        return py::str("cannot be read ({})").format(failure_text(e.value()));
      });
}

// "step 3 (SMART_CLEAN)", "steps 3 and 4 (A, B)", "steps 3 to 7 (A, B, C, D, E)" for the stored
// steps `entries`, the first of them at position `first` (counted from 1).
py::str steps_named(py::handle entries, Py_ssize_t first) {
  const py::list all = list_copy(entries);
  const Py_ssize_t n = static_cast<Py_ssize_t>(all.size());
  constexpr Py_ssize_t kShownKinds = 5;
  py::list kinds;
  for (Py_ssize_t i = 0; i < n && i < kShownKinds; ++i) kinds.append(stored_kind(all[i]));
  if (n > kShownKinds) kinds.append(py::str("..."));
  const py::str shown = py::str(", ").attr("join")(kinds);
  if (n == 1) return py::str("step {} ({})").format(first, shown);
  const char* form = n == 2 ? "steps {} and {} ({})" : "steps {} to {} ({})";
  return py::str(form).format(first, first + n - 1, shown);
}

py::object left_out_of(py::handle worksheet) {
  return vmr::attr_or(worksheet, kLeftOut, py::none());
}

py::str left_out_named(py::handle record) {
  return steps_named(record["steps"], py::int_(record["first"]).cast<Py_ssize_t>());
}

bool several(py::handle record) { return py::len(record["steps"]) > 1; }

// The JOIN steps of `steps` whose right-hand table was handed over in memory, with their
// positions; a step whose connection cannot be had is passed over here (running it says why).
std::vector<std::pair<Py_ssize_t, py::object>> in_memory_joins(py::handle steps) {
  std::vector<std::pair<Py_ssize_t, py::object>> found;
  const py::list all = list_copy(steps);
  const py::object join = kind("JOIN");
  for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(all.size()); ++i) {
    py::object step = all[i];
    const bool in_memory = vmr::guard_exception(
        [&] {
          if (!vmr::equal(step.attr("step_type"), join)) return false;
          return is_instance(step.attr("get_conn_conf")(), in_memory_conn_conf);
        },
        [](py::error_already_set&) { return false; });
    if (in_memory) found.emplace_back(i, step);
  }
  return found;
}

py::str give_again(Py_ssize_t position) {
  return py::str("give the table again (step_list[{}].step_params[StepParam.CONN_CONF] = InMemoryConnConf(df=table)) "
                 "before running the step")
      .format(position);
}

py::str join_named(Py_ssize_t position, py::handle step) {
  return py::str("step {} ({})").format(position + 1, step.attr("get_friendly_name")());
}

py::str capitalised(py::str text) {
  return py::str(text[py::slice(0, 1, 1)]).attr("upper")() + py::str(text[py::slice(1, py::len(text), 1)]);
}

// The file's path as the file system resolves it ("~" for the home folder, links followed).
py::object resolved(py::handle path) { return realpath.get()(expanduser.get()(path)); }

bool same_file(py::handle a, py::handle b) {
  if (vmr::equal(resolved(a), resolved(b))) return true;
  return vmr::guard_exception([&] { return vmr::truthy(samefile.get()(expanduser.get()(a), expanduser.get()(b))); },
                              [](py::error_already_set&) { return false; });  // one of them is not there
}

}  // namespace

py::object readable_steps_of(py::handle data, py::handle file_path, py::handle saving_version, py::object& left_out) {
  left_out = py::none();
  if (!PyDict_CheckExact(data.ptr())) return py::reinterpret_borrow<py::object>(data);
  py::dict saved = py::reinterpret_borrow<py::dict>(data);
  if (!saved.contains("step_list") || !PyList_Check(py::object(saved["step_list"]).ptr()))
    return saved;
  const py::list entries = list_copy(saved["step_list"]);
  const Py_ssize_t n = static_cast<Py_ssize_t>(entries.size());
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::object reason = why_unreadable(entries[i]);
    if (reason.is_none()) continue;
    // The steps after it act on its result: run without it they would give other data, so they
    // are left out with it.
    py::dict record;
    record["file_path"] = file_path;
    record["core_version"] = saving_version;
    record["first"] = py::int_(i + 1);
    record["count"] = py::int_(n);
    record["reason"] = reason;
    record["steps"] = entries[py::slice(i, n, 1)];
    left_out = std::move(record);
    py::dict readable = dict_copy(saved);
    readable["step_list"] = entries[py::slice(0, i, 1)];
    return readable;
  }
  return saved;
}

void keep_left_out(py::handle worksheet, py::handle left_out) {
  if (left_out.is_none()) return;
  // The steps it opened with: the ones left out follow them in the file.
  left_out["opened"] = list_copy(worksheet.attr("step_list"));
  vmr::set_field(worksheet, kLeftOut, left_out);
}

namespace {

// Whether the worksheet's steps still begin with those it opened with, so that the steps left out
// still stand between them and the later ones, as the data was made.
bool left_out_still_follows(py::handle worksheet, py::handle record) {
  const py::list opened = list_copy(record["opened"]);
  const py::list now = list_copy(worksheet.attr("step_list"));
  if (now.size() < opened.size()) return false;
  for (size_t i = 0; i < opened.size(); ++i)
    if (!py::object(now[i]).is(opened[i])) return false;
  return true;
}

}  // namespace

py::object file_steps(py::handle worksheet, py::handle steps) {
  py::object record = left_out_of(worksheet);
  if (record.is_none() || !left_out_still_follows(worksheet, record)) return py::reinterpret_borrow<py::object>(steps);
  // Kept as the file held them, so that a version that runs them finds them, and this one says
  // again that it leaves them out.
  py::list all = list_copy(steps);
  const Py_ssize_t at = py::len(record["opened"]);
  py::list out;
  for (Py_ssize_t i = 0; i < at; ++i) out.append(all[i]);
  for (py::handle entry : list_copy(record["steps"])) out.append(entry);
  for (Py_ssize_t i = at; i < static_cast<Py_ssize_t>(all.size()); ++i) out.append(all[i]);
  return out;
}

py::object reopen_note(py::handle worksheet) {
  py::str note("");
  py::object record = left_out_of(worksheet);
  if (!record.is_none()) {
    py::list steps = record["steps"];
    const Py_ssize_t first = py::int_(record["first"]).cast<Py_ssize_t>();
    note = py::str("without {} of its {} steps: {} {}")
               .format(py::len(steps), record["count"], steps_named(steps[py::slice(0, 1, 1)], first), record["reason"]);
    if (py::len(steps) > 1) {
      py::list after = steps[py::slice(1, py::len(steps), 1)];
      note = note + py::str(", and {} {} after it")
                        .format(steps_named(after, first + 1), py::len(after) == 1 ? "comes" : "come");
    }
    note = note + py::str(". ");
    py::object current = bedrock_class.get().attr("CORE_VERSION");
    if (vmr::is_newer_version(record["core_version"], current))
      note = note + py::str("The file was written by version {0}, newer than this one ({1}): open it with version {0} "
                            "or later to have every step. ")
                        .format(record["core_version"], current);
    note = note + py::str("Saving over the file is refused, so that none of its steps is lost.");
  }
  for (auto& [position, step] : in_memory_joins(worksheet.attr("step_list"))) {
    const bool first_said = py::len(note) == 0;
    py::str named = join_named(position, step);
    py::str sentence = py::str("{} joins an in-memory table, which the file does not hold: {}.")
                           .format(first_said ? py::str("but ") + named : capitalised(named), give_again(position));
    note = first_said ? sentence : py::str(note + py::str(" ") + sentence);
  }
  if (py::len(note) == 0) return py::none();
  return note;
}

py::object save_refusal(py::handle worksheet, py::handle dest_path) {
  py::object record = left_out_of(worksheet);
  if (record.is_none() || !PyUnicode_Check(dest_path.ptr()) || !same_file(dest_path, record["file_path"]))
    return py::none();
  return py::str("Could not save Worksheet: {} holds {}, which this version left out when it opened the file; saving "
                 "over it would lose {}. Save to another file.")
      .format(dest_path, left_out_named(record), several(record) ? "them" : "it");
}

py::object save_note(py::handle worksheet) {
  py::list sentences;
  py::object record = left_out_of(worksheet);
  if (!record.is_none()) {
    const bool them = several(record);
    if (left_out_still_follows(worksheet, record))
      sentences.append(py::str("{}, which this version left out when it opened {}, {} kept in the file as that file "
                               "holds {}; this version cannot run {}.")
                           .format(capitalised(left_out_named(record)), record["file_path"], them ? "are" : "is",
                                   them ? "them" : "it", them ? "them" : "it"));
    else
      sentences.append(py::str("The file is without {}, which this version left out when it opened {} (the "
                               "worksheet's steps have changed since): that file still holds {}.")
                           .format(left_out_named(record), record["file_path"], them ? "them" : "it"));
  }
  for (auto& [position, step] : in_memory_joins(worksheet.attr("step_list")))
    sentences.append(py::str("{} joins an in-memory table, which worksheet files do not hold: after reopening, {}.")
                         .format(capitalised(join_named(position, step)), give_again(position)));
  if (py::len(sentences) == 0) return py::none();
  return py::str(" ").attr("join")(sentences);
}

void refuse_unkept_table(py::handle worksheet, py::handle step) {
  if (!vmr::equal(step.attr("step_type"), kind("JOIN"))) return;
  py::object conf = step.attr("get_conn_conf")();
  if (!is_instance(conf, in_memory_conn_conf)) return;
  // A worksheet file holds the table as an empty text in its place.
  if (!PyUnicode_Check(py::object(conf.attr("df")).ptr())) return;
  Py_ssize_t position = -1;
  const py::list steps = list_copy(worksheet.attr("step_list"));
  for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(steps.size()); ++i)
    if (py::object(steps[i]).is(step)) {
      position = i;
      break;
    }
  py::str how = position >= 0 ? give_again(position)
                              : py::str("give the table again (step.step_params[StepParam.CONN_CONF] = "
                                        "InMemoryConnConf(df=table)) before running the step");
  vmr::raise_object(PyExc_ValueError,
                    py::str("its right-hand table was in memory and is not in the worksheet file: {}").format(how));
}

}  // namespace sheetdesk
