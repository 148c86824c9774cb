"""Example job: local data preparation end to end.

    prepare.py [ORDERS_CSV] [--steps STEPS_JSON] [--out FOLDER] [--encoding NAME|detect]

Loads a CSV of orders through the package's file reader (UTF-8 unless --encoding names another
encoding, or "detect" asks the reader to find it; by default examples/orders.csv: 3000 rows with messy texts,
numbers, dates and gaps), replays a recorded step list (examples/orders_steps.json: rename,
change type, handle missing, filter, formulas evaluated on whole columns and row by row, one with
a user-defined function, group by) through WrangleC.run_step, shows the data before and after,
writes the result CSV (by default into examples/output/), keeps the prepared data and its steps
in a worksheet, saves the worksheet file, reopens it and exports the reopened worksheet to Excel
and JSON, and reports the operation result in its JSON form. The exit status is 0 when the job succeeded and 1 when it failed.
"""
import argparse
import codecs
import json
import pathlib
import sys

import pandas as pd

from velmoracore.bedrock import OPResult, VMREng
from velmoracore.diskio import Diskio
from velmoracore.msgbase import DiskioConnConf, InMemoryConnConf
from velmoracore.sheetdesk import WorksheetManager
from velmoracore.steps import Step, StepParam, StepType
from velmoracore.wrangle import WrangleC

HERE = pathlib.Path(__file__).resolve().parent


def how_evaluated(step):
    """How a formula step runs: on whole columns, or row by row when one of its functions has no
    column form or it carries user-defined functions."""
    if step.step_type != StepType.RUN_FORMULA:
        return ""
    if StepParam.UDF_DEF_CODE_LIST in step.step_params:
        return "row by row, user-defined function"
    return "column-wise" if WrangleC._all_f_has_fast(step.step_params[StepParam.FORMULA_EXPRESSION]) else "row by row"


def table(frame, rows):
    """The first rows as text lines; texts are quoted so that stray spaces show."""
    shown = frame.head(rows)
    quoted = {name: (lambda v: repr(v) if isinstance(v, str) else str(v))
              for name in shown.columns if shown[name].dtype == object}
    return ["    " + line for line in shown.to_string(index=False, formatters=quoted).splitlines()]


class Progress:
    """Which step of the job is under way (None between steps), for the message of a failure."""

    def __init__(self):
        self.step = None


def read_steps(steps_file, progress):
    """The recorded steps of a steps file (a JSON list of their dictionary forms)."""
    steps = []
    for number, form in enumerate(json.loads(steps_file.read_text()), 1):
        progress.step = f"reading step {number} of {steps_file.name}"
        # A kind the package does not know is the file's mistake: refused here as the engine
        # refuses it, before the reading of the step logs its own error beside ours.
        kind = form.get("step_type") if isinstance(form, dict) else None
        kinds = [member.value for member in StepType]
        if isinstance(kind, str) and kind not in kinds:
            raise AttributeError(f"Unknown step type {kind} (the kinds are: {', '.join(kinds)})")
        steps.append(Step.create_from_dict(form))
    progress.step = None
    return steps


def replay(frame, steps, progress):
    """Runs the steps one after the other; returns the result and one line per step."""
    engine = WrangleC()
    lines = []
    for number, step in enumerate(steps, 1):
        progress.step = f"at step {number} ({step.get_friendly_name()})"
        # What a step could not do (a column it did not find, values it could not read) goes
        # under its line, with the job's other output.
        frame, notes = WrangleC.run_step_with_notes(engine, frame, step)
        mode = how_evaluated(step)
        text = step.get_friendly_name() + (f"  [{mode}]" if mode else "")
        lines.append(f"  {number:>2}. {text}  -> {len(frame)} rows")
        lines.extend(f"      {note}" for note in notes)
    progress.step = None
    return frame, lines


def shown_path(path):
    """The path from the calling folder when it lies below it."""
    try:
        return path.resolve().relative_to(pathlib.Path.cwd())
    except ValueError:
        return path


def checked(result):
    """The result of a worksheet operation; a failed one ends the job with its message."""
    if not result.success:
        raise RuntimeError(f"{result.msg}\n{result.details or ''}")
    return result


def keep_in_worksheet(source, before, after, steps, out_folder):
    """The prepared data and its recorded steps in a worksheet: saved as a worksheet file, reopened,
    and the reopened worksheet exported to Excel and JSON. Returns the lines to show."""
    manager = WorksheetManager()
    manager.tab_name = source.stem
    checked(manager.load(InMemoryConnConf(df=before)))
    manager.update_df(after)
    manager.update_steps(manager.sheetmodel.step_list + steps)
    manager.add_sys_log_success(f"Replayed {len(steps)} recorded steps")
    sheet_file = out_folder / f"{source.stem}.vmr"
    checked(manager.save_sheetmodel(DiskioConnConf(file_path=str(sheet_file))))
    reopened = WorksheetManager()
    checked(reopened.load(DiskioConnConf(file_path=str(sheet_file))))
    sheet = reopened.sheetmodel
    kinds = ", ".join(dict.fromkeys(s.step_type.value for s in sheet.step_list))
    lines = [f"Worksheet saved to {shown_path(sheet_file)} and reopened: {len(sheet.df)} rows, {len(sheet.step_list)}"
             f" steps ({kinds}); its last activity entries:",
             *[f"    - {entry.activity_text}" for entry in sheet.activity_log_list[-3:]]]
    excel, json_file = out_folder / f"{source.stem}_prepared.xlsx", out_folder / f"{source.stem}_prepared.json"
    checked(reopened.export_to_xl(str(excel), for_xl_prep=False))
    checked(reopened.export_to_json(str(json_file)))
    return lines + [f"Exported the reopened worksheet to {shown_path(excel)} and {shown_path(json_file)}"]


def failing_part(folder, encoding):
    """The first file under `folder` that is not `encoding` text, with its error; (None, None) if none."""
    for part in sorted(path for path in folder.rglob("*") if path.is_file()):
        decoder = codecs.getincrementaldecoder(encoding)()
        try:
            with open(part, "rb") as f:
                for block in iter(lambda: f.read(1 << 20), b""):
                    decoder.decode(block)
                decoder.decode(b"", final=True)
        except UnicodeDecodeError as error:
            return part, error
        except OSError:
            continue
    return None, None


def not_csv(source):
    """Why `source`, read as a CSV file, is not one; None when it may be."""
    if source.is_file():
        with open(source, "rb") as f:
            top = f.read(4096).lstrip(b"\xef\xbb\xbf \t\r\n")
        if top[:1] in (b"[", b"{"):
            return f"{source.name} is not a CSV file: it holds JSON; give the example a CSV file"
    return None


def unreadable(source, encoding, error):
    """Why `source` could not be read as text, and what to do; None when the error is of another kind."""
    if source.is_dir() and isinstance(error, UnicodeDecodeError):
        part, error = failing_part(source, encoding)
        if part is None:
            return None
        return (f"{source.name}/{part.relative_to(source).as_posix()} is not {encoding} text (byte"
                f" {error.object[error.start]:#04x} cannot be read as {encoding}): name its encoding with --encoding"
                f" (--encoding latin-1, for example) or let the reader find it with --encoding detect")
    try:
        with open(source, "rb") as f:
            top = f.read(8192)
    except OSError:
        return None
    # Whatever the reader raised (detection gives up with an error of its own), binary bytes are the cause.
    if Diskio().is_binary_string(top) or (isinstance(error, LookupError) and encoding is None):
        return f"{source.name} is not a text (CSV) file: it holds binary data"
    if not isinstance(error, (UnicodeDecodeError, LookupError)):
        return None
    if isinstance(error, UnicodeDecodeError):
        return (f"{source.name} is not {encoding} text (byte {error.object[error.start]:#04x} cannot be read as"
                f" {encoding}): name its encoding with --encoding (--encoding latin-1, for example) or let the"
                f" reader find it with --encoding detect")
    return f"{error}: name an encoding Python knows with --encoding, or let the reader find it with --encoding detect"


def run(source, steps_file, out_folder, encoding="utf-8"):
    """Prepares `source` (read with `encoding`; None detects it); returns the operation result and
    the lines to show."""
    progress = Progress()
    try:
        # Looked at before the reader parses it: a JSON file read as CSV is one header line.
        cause = not_csv(source)
        if cause is not None:
            return OPResult(error=True, msg=f"Preparing {source.name} failed: {cause}"), []
        try:
            before = Diskio().load_csv(str(source), encoding=encoding)
        except Exception as error:
            cause = unreadable(source, encoding, error)
            if cause is None:
                raise
            return OPResult(exc_info=True, msg=f"Preparing {source.name} failed: {cause}"), []
        steps = read_steps(steps_file, progress)
        after, step_lines = replay(before.copy(), steps, progress)
        try:
            out_folder.mkdir(parents=True, exist_ok=True)
        except OSError as error:
            reason = error.strerror or str(error)
            return OPResult(error=True, msg=f"Preparing {source.name} failed: the output folder {out_folder} could not"
                                            f" be made ({reason}): give --out a folder that can be made"), []
        target = out_folder / f"{source.stem}_prepared.csv"
        after.to_csv(target, index=False)
        sheet_lines = keep_in_worksheet(source, before, after, steps, out_folder)
    except Exception:
        # The failure names the step it came from: its number and what it does.
        where = f" {progress.step}" if progress.step else ""
        return OPResult(exc_info=True, msg=f"Preparing {source.name} failed{where}"), []
    engine = VMREng.get_eng(before)
    lines = [f"Local data preparation of {source.name}: {len(steps)} recorded steps from {steps_file.name},"
             f" replayed with WrangleC.run_step on the {engine} engine.", "",
             f"Before: {len(before)} rows, {len(before.columns)} columns (first 4 rows)", *table(before, 4), "",
             "Steps:", *step_lines, "",
             f"After: {len(after)} rows, {len(after.columns)} columns", *table(after, 12), "",
             f"Wrote {len(after)} rows to {shown_path(target)}", *sheet_lines]
    return OPResult(success=True, msg=f"Prepared {len(before)} rows into {len(after)} rows of {target.name}"), lines


def main(argv=None):
    parser = argparse.ArgumentParser(description="Prepares a CSV of orders with a recorded step list.")
    parser.add_argument("source", nargs="?", default=str(HERE / "orders.csv"), help="the CSV file to prepare")
    parser.add_argument("--steps", default=str(HERE / "orders_steps.json"), help="the recorded step list (JSON)")
    parser.add_argument("--out", default=str(HERE / "output"), help="the folder of the result CSV")
    parser.add_argument("--encoding", default="utf-8",
                        help='the encoding of the CSV file (default utf-8); "detect" lets the reader find it')
    args = parser.parse_args(sys.argv[1:] if argv is None else argv)
    encoding = None if args.encoding == "detect" else args.encoding
    result, lines = run(pathlib.Path(args.source), pathlib.Path(args.steps), pathlib.Path(args.out), encoding)
    for line in lines:
        print(line)
    if result.success:
        print(result.to_json())
        return 0
    print(result.msg, file=sys.stderr)
    print(result.to_json(), file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
