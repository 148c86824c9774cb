"""The example job: prepares the shipped orders CSV with the recorded step list, shows the data before
and after, writes the result CSV, and its exit status tells success from failure."""
import json
import pathlib
import subprocess
import sys

import pandas as pd
import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
EXAMPLE = EXAMPLES / "prepare.py"


def run_example(*args):
    return subprocess.run([sys.executable, str(EXAMPLE), *map(str, args)], capture_output=True, text=True,
                          timeout=120, stdin=subprocess.DEVNULL)


def test_orders_are_prepared_end_to_end(tmp_path):
    done = run_example("--out", tmp_path)
    assert done.returncode == 0, done.stderr
    assert "Warning" not in done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith("Local data preparation of orders.csv: 12 recorded steps")
    assert "Before: 3000 rows, 7 columns (first 4 rows)" in lines
    # Each kind of step says what it did; formulas say how they were evaluated.
    for expected in ("Rename column unit_price to price  -> 3000 rows",
                     "Handling missing values with technique: delete for column(s): city, order_date  -> 2907 rows",
                     "Filter with: col[channel] != 'test' and col[qty] > 0  -> 2831 rows",
                     "Formula: amount=ROUND(col[qty] * col[price], 2)  [column-wise]  -> 2831 rows",
                     "Formula: size=IF(MAX(col[qty], 0) >= 12, 'bulk', 'single')  [row by row]  -> 2831 rows",
                     "[row by row, user-defined function]  -> 2831 rows"):
        assert any(expected in line for line in lines), expected
    assert "After: 10 rows, 5 columns" in lines
    result = json.loads(lines[-1])
    assert result["status"] == "success" and result["msg"] == "Prepared 3000 rows into 10 rows of orders_prepared.csv"

    # The written result agrees with the same preparation done by hand in pandas.
    written = pd.read_csv(tmp_path / "orders_prepared.csv")
    raw = pd.read_csv(EXAMPLES / "orders.csv")
    raw = raw.dropna(subset=["city", "order_date"])
    raw["qty"] = raw["qty"].fillna(1).astype(int)
    raw = raw[(raw["channel"] != "test") & (raw["qty"] > 0)]
    raw["amount"] = (raw["qty"] * raw["unit_price"]).round(2)
    raw["size"] = ["bulk" if q >= 12 else "single" for q in raw["qty"]]
    raw["discount"] = [round(a * 0.1, 2) if s == "bulk" else 0.0 for a, s in zip(raw["amount"], raw["size"])]
    by_hand = raw.groupby(["city", "size"]).agg(order_id_count=("order_id", "count"), amount_sum=("amount", "sum"),
                                                discount_sum=("discount", "sum")).reset_index()
    pd.testing.assert_frame_equal(written, by_hand, check_dtype=False)

    # The worksheet file holds the steps; the reopened worksheet's exports hold the same data.
    assert any(line.startswith("Worksheet saved to ") and "13 steps (LOAD, RENAME_COLUMN" in line for line in lines)
    assert any("Replayed 12 recorded steps" in line for line in lines)
    pd.testing.assert_frame_equal(pd.read_excel(tmp_path / "orders_prepared.xlsx"), written, check_dtype=False)
    pd.testing.assert_frame_equal(pd.read_json(tmp_path / "orders_prepared.json"), written, check_dtype=False)


KINDS = "the kinds are: LOAD, SAVE, JOIN, DELETE_COLUMNS"


@pytest.mark.parametrize("content, steps, where, error", [
    # The failure names the step it came from: its number and what it does.
    ("a,b\n1,2\n", None, " at step 2 (Change column order_date type to Date Time)\n\n",
     "KeyError occurred: \"no column named 'order_date' exists; the columns are 'a', 'b'\""),
    (None, None, "\n\n", "FileNotFoundError occurred"),
    ("a,b\n1,2\n", [{"step_type": "RENAME_COLUMN", "step_params": {"FROM_COLUMN_NAME": "a", "TO_COLUMN_NAME": "b"}},
                     {"step_type": "SMART_CLEAN", "step_params": {"COLUMN_NAME": "a"}}],
     " reading step 2 of mine_steps.json\n\n", f"AttributeError occurred: Unknown step type SMART_CLEAN ({KINDS}, "),
])
def test_failed_job_exits_non_zero_with_its_error(tmp_path, content, steps, where, error):
    source = tmp_path / "mine.csv"
    if content is not None:
        source.write_text(content)
    options = ()
    if steps is not None:
        (tmp_path / "mine_steps.json").write_text(json.dumps(steps))
        options = ("--steps", tmp_path / "mine_steps.json")
    done = run_example(source, "--out", tmp_path / "out", *options)
    assert done.returncode == 1
    assert done.stdout == ""
    result = json.loads(done.stderr.splitlines()[-1])
    assert result["status"] == "error"
    assert result["msg"].startswith("Preparing mine.csv failed" + where + error)
    assert "Traceback" in result["details"]
    assert not (tmp_path / "out" / "mine_prepared.csv").exists()


@pytest.mark.parametrize("options, succeeds", [((), False), (("--encoding", "latin-1"), True),
                                               (("--encoding", "detect"), True)])
def test_encoding_option(tmp_path, options, succeeds):
    # UTF-8 unless told otherwise: a Latin-1 file needs its encoding named, or detection asked for.
    frame = pd.read_csv(EXAMPLES / "orders.csv")
    frame.loc[frame.index[:40], "customer"] = "  José Müller "
    source = tmp_path / "latin.csv"
    frame.to_csv(source, index=False, encoding="latin-1")
    done = run_example(source, "--out", tmp_path / "out", *options)
    if not succeeds:
        assert done.returncode == 1 and "UnicodeDecodeError" in done.stderr
        # The failure names the cause and the options that mend it.
        assert done.stderr.startswith("Preparing latin.csv failed: latin.csv is not utf-8 text (byte 0xe9 cannot be read as utf-8)")
        assert "--encoding latin-1, for example) or let the reader find it with --encoding detect" in done.stderr
        return
    assert done.returncode == 0, done.stderr
    written = pd.read_csv(tmp_path / "out" / "latin_prepared.csv")
    assert len(written) == 10 and written["order_id_count"].sum() == 2831


@pytest.mark.parametrize("name, options", [("picture.png", ()), ("picture.png", ("--encoding", "detect")),
                                           ("noise.csv", ()), ("noise.bin", ("--encoding", "detect")),
                                           ("picture.csv", ("--encoding", "detect"))])
def test_file_that_is_not_text_is_named_so(tmp_path, name, options):
    source = tmp_path / name
    source.write_bytes(b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR" + bytes(range(256)) * 16)
    done = run_example(source, "--out", tmp_path / "out", *options)
    assert done.returncode == 1 and done.stdout == ""
    # Detecting the encoding logs the package's own one-line record of the file it could not measure.
    told = "\n".join(line for line in done.stderr.splitlines() if "ERROR velmora: Could not get file stats " not in line)
    assert told.startswith(f"Preparing {name} failed: {name} is not a text (CSV) file: it holds binary data")
    assert "ERROR" not in told and "WARNING" not in told, done.stderr[:400]


@pytest.mark.parametrize("before", [(), ("my.csv",), ("my.csv", "--steps", "mine.json")])
@pytest.mark.parametrize("flag", ["--help", "-h"])
def test_run_example_answers_help_before_any_set_up(tmp_path, flag, before):
    # A fresh checkout: no .venv, and a set-up that would say so if it ran.
    (tmp_path / "scripts").mkdir()
    script = tmp_path / "scripts" / "run-example"
    script.write_text((EXAMPLES.parent / "scripts" / "run-example").read_text())
    setup = tmp_path / "scripts" / "setup"
    setup.write_text("#!/usr/bin/env bash\necho set-up ran >&2\nexit 3\n")
    setup.chmod(0o755)
    done = subprocess.run(["bash", str(script), *before, flag], capture_output=True, text=True, timeout=30)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.startswith("usage: bash scripts/run-example [ORDERS_CSV] ")
    # Every option of the example is in the usage.
    example_help = run_example("--help").stdout
    for option in {word for word in example_help.split() if word.startswith("--") and word != "--help"}:
        assert option in done.stdout, option


# Looked at before the reader parses it (as CSV a JSON file is one header line, which pandas reads
# in time that grows with the square of its fields): so also a JSON file in Latin-1 is named JSON.
@pytest.mark.parametrize("encoding", ["utf-8", "latin-1"])
def test_a_json_file_is_named_not_csv(tmp_path, encoding):
    source = tmp_path / "orders.json"
    frame = pd.read_csv(EXAMPLES / "orders.csv").head(50)
    frame["customer"] = "José"
    source.write_bytes(frame.to_json(orient="records", force_ascii=False).encode(encoding))
    done = run_example(source, "--out", tmp_path / "out")
    assert done.returncode == 1 and done.stdout == ""
    first = done.stderr.splitlines()[0]
    assert first == "Preparing orders.json failed: orders.json is not a CSV file: it holds JSON; give the example a CSV file"



def test_an_output_folder_that_cannot_be_made_is_named():
    done = run_example("--out", "/proc/nope")
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr.splitlines()[0] == ("Preparing orders.csv failed: the output folder /proc/nope could not be made"
                                          " (No such file or directory): give --out a folder that can be made")

def test_a_folder_names_the_part_that_cannot_be_read(tmp_path):
    folder = tmp_path / "parts"
    folder.mkdir()
    frame = pd.read_csv(EXAMPLES / "orders.csv")
    frame.iloc[:100].to_csv(folder / "part-0.csv", index=False)
    later = frame.iloc[100:200].copy()
    later["customer"] = "  José Müller "
    later.to_csv(folder / "part-1.csv", index=False, encoding="latin-1")
    done = run_example(folder, "--out", tmp_path / "out")
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr.startswith("Preparing parts failed: parts/part-1.csv is not utf-8 text (byte 0xe9 cannot be "
                                  "read as utf-8): name its encoding with --encoding"), done.stderr[:500]


def test_a_step_of_an_unknown_kind_is_named_without_log_lines(tmp_path):
    steps = tmp_path / "steps.json"
    steps.write_text(json.dumps([{"step_type": "RENAME_COLUMNS", "step_params": {}}]))
    done = run_example("--steps", steps, "--out", tmp_path / "out")
    assert done.returncode == 1 and done.stdout == ""
    assert "ERROR" not in done.stderr and "WARNING" not in done.stderr, done.stderr[:400]
    assert done.stderr.startswith("Preparing orders.csv failed reading step 1 of steps.json\n")
    assert f"AttributeError occurred: Unknown step type RENAME_COLUMNS ({KINDS}" in done.stderr
