"""Formula steps on Dask's own text columns (Arrow-held, as Dask reads text): results keep the text
type Dask's own text operations give, and a step is checked on the frame's first rows across its
partitions, reading each of them once; a step that reads a column an earlier step made reads none."""
import dask.dataframe as dd
import pandas as pd

from wrangle_support import WrangleC, run, step


def formula(name, text):
    return step("RUN_FORMULA", NEW_COLUMN_NAME=name, FORMULA_EXPRESSION=text)


SOURCE = pd.DataFrame({"T": [" ab  cd", None, "x y ", "élan"], "N": [1, 2, 3, 4]})


def test_text_results_are_declared_and_computed_as_dasks_own():
    df = dd.from_pandas(SOURCE, npartitions=2)
    assert str(df["T"].dtype) == "string"  # Dask's text columns are Arrow-held
    out = WrangleC().run_step(df, formula("R", "PROPER(TRIM(col[T]))"))
    assert out["R"].dtype == df["T"].str.strip().str.title().dtype
    got = out.compute()["R"]
    expected = pd.Series(["Ab Cd", None, "X Y", "Élan"], dtype=df["T"].dtype, name="R")
    pd.testing.assert_series_equal(got, expected)


def test_steps_on_columns_of_earlier_steps_read_the_first_rows_once():
    computed = []
    meta = dd.from_pandas(SOURCE.iloc[:0], npartitions=1)._meta

    def part(i):
        computed.append(i)
        return SOURCE.iloc[2 * i:2 * i + 2]

    df = dd.from_map(part, [0, 1], meta=meta, enforce_metadata=False)
    steps = [formula("A", "ROUND(col[N] * 1.5, 1)"), formula("B", 'IF(col[A] > 2, "big", "small")'),
             formula("C", "UPPER(col[B])"), step("RUN_FILTER", FILTER_EXPRESSION="col[C] == 'BIG'")]
    engine, out = WrangleC(), df
    for s in steps:
        computed.clear()
        out = engine.run_step(out, s)
        # (the frame's first rows are the rows of both its partitions)
        assert computed == ([0, 1] if s is steps[0] else []), s
    expected = run(WrangleC(), SOURCE.copy(), *steps)
    assert out.compute()[["N", "A", "B", "C"]].astype(str).values.tolist() == \
        expected[["N", "A", "B", "C"]].astype(str).values.tolist()


# pandas' NaN-marked "str" dtype, which it infers under future.infer_string (its default from
# pandas 3): the text forms answer as on any other text column, cell by cell as their scalar forms.
NAN_MARKED_FORMULAS = {
    "F": "FIND('b', col[T], 1)", "U": "UPPER(col[T])", "L": "LOWER(col[T])", "P": "PROPER(col[T])",
    "D": "COUNTT(col[T], '\\\\d')", "M": "MID(col[T], 1, 2**62)",
}
NAN_MARKED_TEXTS = ["aéb😀c", None, "ᾈ ß", "ΑΣ", "hello big world", "٣4", "ab"]


def nan_marked_frame():
    with pd.option_context("future.infer_string", True):
        return pd.DataFrame({"T": NAN_MARKED_TEXTS, "N": range(len(NAN_MARKED_TEXTS))})


def test_formula_steps_on_a_nan_marked_text_column_answer_as_on_any_text_column():
    import dask
    source = nan_marked_frame()
    assert source["T"].dtype == pd.StringDtype("pyarrow", na_value=float("nan"))
    steps = [formula(name, text) for name, text in NAN_MARKED_FORMULAS.items()]
    want = run(WrangleC(), source.astype({"T": object}), *steps)
    assert want["F"].tolist()[:1] == [3] and want["U"][2] == "ἈΙ SS" and want["L"][3] == "ας"
    assert want["P"][4] == "Hello Big World" and want["D"][5] == 2
    frames = {"pandas": source, "pandas str[python]": source.astype({"T": pd.StringDtype("python", na_value=float("nan"))})}
    with dask.config.set({"dataframe.convert-string": False}):
        frames["dask"] = dd.from_pandas(source, npartitions=3)
        for engine, df in frames.items():
            got = run(WrangleC(), df, *steps)
            got = got.compute() if hasattr(got, "compute") else got
            for name in NAN_MARKED_FORMULAS:
                cells = [None if pd.isna(v) else v for v in got[name].tolist()]
                expected = [None if pd.isna(v) else v for v in want[name].tolist()]
                assert cells == expected, (engine, name, cells, expected)
