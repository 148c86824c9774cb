"""One share of the hostile-argument run over every method of WrangleC2 (see test_wrangle2_fuzz.py).

Usage: python wrangle2_fuzz_child.py SEED SHARE SHARES CALLS_PER_METHOD

Prints "call <n> <method>" (flushed) before each call, so that a parent which sees this process
die by a signal can say which call killed it. Every exception a call raises is an acceptable
answer except SystemError (an error indicator left wrong, or a C++ failure shown raw), which is
reported as "systemerror ..."; a dead process or a hang is a failure too.
"""
import datetime
import decimal
import fractions
import inspect
import math
import random
import resource
import sys
import warnings

import numpy as np
import pandas as pd

from velmoracore.bedrock import VMREng
from velmoracore.wrangle2 import WrangleC2

# A single cell must not take more than this: the process is refused memory beyond it.
MEMORY_LIMIT = 3 * 1024**3


class SeriesSubclass(pd.Series):
    @property
    def _constructor(self):
        return SeriesSubclass


class LyingSeries(pd.Series):
    """A Series whose conversions answer with things that are no arrays."""

    def to_numpy(self, *args, **kwargs):
        return 5

    def tolist(self):
        return 5


class TextValuedSeries(pd.Series):
    """A Series whose values come out as texts whatever it holds."""

    def to_numpy(self, *args, **kwargs):
        return np.array(["x", "y", "z", "w"])


class RaisingStr:
    def __str__(self):
        raise ValueError("no text")

    __repr__ = __str__


class Interrupting:
    def __str__(self):
        raise KeyboardInterrupt

    def __float__(self):
        raise KeyboardInterrupt

    def __index__(self):
        raise KeyboardInterrupt

    def __eq__(self, other):
        raise KeyboardInterrupt

    __hash__ = object.__hash__


class OddDunders:
    def __float__(self):
        return "x"

    def __index__(self):
        return 5.0

    def __int__(self):
        return "y"

    def __len__(self):
        return -1

    def __divmod__(self, other):
        return 5

    def __rdivmod__(self, other):
        return (1,)

    def __bool__(self):
        raise RuntimeError("no truth")

    def __eq__(self, other):
        raise RuntimeError("no equality")

    def __lt__(self, other):
        return 7

    __gt__ = __le__ = __ge__ = __lt__
    __hash__ = object.__hash__

    def __str__(self):
        return 12

    def __iter__(self):
        return iter([self, None])


class FakeColumn:
    """Has a dtype but is no column."""

    dtype = 5

    def __len__(self):
        return 3

    def to_numpy(self):
        return "not an array"

    def astype(self, *args, **kwargs):
        return self


class RaisingDtype:
    @property
    def dtype(self):
        raise RuntimeError("no dtype")


class MutatingCell:
    """A cell whose text form replaces the other cells of its row."""

    target = None

    def __str__(self):
        if MutatingCell.target is not None:
            MutatingCell.target[:] = ["gone-" + str(i) for i in range(len(MutatingCell.target))]
        return "m"


def hostile_values():
    base = pd.Series([1.5, None, -2.0, 4.0])
    dates = pd.Series(pd.to_datetime(["2020-01-31", None, "1999-12-31 23:59:59", "2024-02-29"], format="mixed"))
    texts = pd.Series(["a", None, "ÄÖ\u00df", "2020-01-01"], dtype=object)
    mut_cells = np.array([MutatingCell(), "x", "y", "z"], dtype=object)
    MutatingCell.target = mut_cells
    values = [
        None, math.nan, math.inf, -math.inf, 0, -1, 1, 7, 2**31, -2**31 - 1, 2**63 - 1, -2**63, 2**64, 10**40,
        -(10**40), True, False, 0.0, -0.0, 1.5, 1e308, 5e-324, "", "abc", "\ud800", "x\udfffy", "2020-01-01",
        "1e5", "-", "12:30", "x" * 5000, b"bytes", fractions.Fraction(1, 3), fractions.Fraction(7, 2),
        decimal.Decimal("NaN"), decimal.Decimal("1e-30"), complex(1, 2), [], [1, "a"], (), (1, 2), {}, {"a": 1},
        object(), RaisingStr(), Interrupting(), OddDunders(), FakeColumn(), RaisingDtype(),
        np.float64("nan"), np.int64(-5), np.uint64(2**64 - 1), np.float32(2.5), np.bool_(True), np.str_("z"),
        np.datetime64("NaT"), np.datetime64("2020-01-01"), np.timedelta64(5, "D"), np.array(3.0), np.array([]),
        np.array([[1, 2], [3, 4]]), np.array(["a", "b", "c", "d"]), np.array([1, 2, 3, 4], dtype=">i8"),
        mut_cells, pd.NaT, pd.NA, pd.Timestamp("2021-03-04 05:06:07", tz="UTC"), pd.Timedelta("1D"),
        datetime.datetime(2020, 2, 29, 12), datetime.date(1, 1, 1), datetime.time(23, 59),
        base, dates, texts, SeriesSubclass(base), SeriesSubclass(dates), SeriesSubclass(texts), LyingSeries(base),
        LyingSeries(dates), LyingSeries(texts),
        TextValuedSeries([1, 2, 3, 4]), TextValuedSeries([1.5, 2.5, None, 4.0]), TextValuedSeries(dates), pd.Series([], dtype=float), pd.Series([], dtype=object),
        pd.Series([1, 2, 3, 4], index=[9, 8, 7, 6]), pd.Series([1, None, 3, 4], dtype="Int64"),
        pd.Series(["a", None, "c", "d"], dtype="string"), pd.Series(["a", "b", "a", None], dtype="category"),
        pd.Series([True, False, True, False]), pd.Series([1 + 2j, 0j, 3j, 1 + 0j]),
        pd.Series(pd.to_timedelta([1, 2, 3, 4], unit="D")),
        pd.Series(pd.date_range("2020-01-01", periods=4, tz="Europe/Berlin")),
        pd.Series([2**63 - 1, -2**63, 0, 1], dtype="int64"), pd.Series([2**64 - 1, 0, 1, 2], dtype="uint64"),
        pd.Series([math.inf, -math.inf, math.nan, 0.0]), pd.Series([b"a", b"b", None, b"d"]),
        pd.Series([OddDunders(), RaisingStr(), None, 3]), pd.Series(["\ud800", "a", "b", "c"], dtype=object),
        pd.Series(np.array([1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0])[::2]),
        pd.DataFrame({"a": [1, 2, 3, 4]}),
    ]
    engines = list(VMREng)
    return values, engines


def plan(seed, calls_per_method):
    """Every (method, positional arguments) of the run: the same list for every share."""
    rng = random.Random(seed)
    values, engines = hostile_values()
    columns = [v for v in values if isinstance(v, (pd.Series, np.ndarray))]
    methods = sorted(name for name in vars(WrangleC2) if name.startswith(("vmr_", "get_")))
    calls = []
    for name in methods:
        fn = getattr(WrangleC2, name)
        params = list(inspect.signature(fn).parameters.values())
        for _ in range(calls_per_method):
            args = []
            for p in params:
                if p.kind is p.VAR_POSITIONAL:
                    args.extend(rng.choice(values) for _ in range(rng.randint(0, 3)))
                elif p.name == "engine" and rng.random() < 0.7:
                    args.append(rng.choice(engines))
                elif p.name == "row_count" and rng.random() < 0.6:
                    args.append(4)
                elif p.name == "pdx" and rng.random() < 0.7:
                    args.append(pd)
                elif name.endswith("_fast") and rng.random() < 0.5:
                    args.append(rng.choice(columns))
                else:
                    args.append(rng.choice(values))
            # Now and then one argument short or one too many.
            cut = rng.random()
            if cut < 0.05 and args:
                args.pop()
            elif cut < 0.1:
                args.append(rng.choice(values))
            calls.append((name, args))
    return calls


def _no_jvm(*args, **kwargs):
    raise RuntimeError("no Java gateway in the fuzz child: its address space is limited")


def keep_the_jvm_out():
    """Calls on the SPARK engine would start a Java gateway, which cannot reserve its heap under the
    memory limit and dies leaving a crash report; here starting one is refused, which is an answer too."""
    try:
        import pyspark.context
        import pyspark.java_gateway
    except ImportError:
        return
    pyspark.java_gateway.launch_gateway = _no_jvm
    pyspark.context.launch_gateway = _no_jvm


def main():
    seed, share, shares, per_method = (int(x) for x in sys.argv[1:5])
    keep_the_jvm_out()
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))
    warnings.simplefilter("ignore")
    calls = plan(seed, per_method)
    out = sys.stdout
    for n, (name, args) in enumerate(calls):
        if n % shares != share:
            continue
        out.write(f"call {n} {name}\n")
        out.flush()
        try:
            result = getattr(WrangleC2, name)(*args)
            repr(result)[:10]  # a result must be a sound object
        except MemoryError:
            out.write(f"memory {n} {name}\n")
        except SystemError as e:  # a wrong error indicator or an internal failure shown raw
            out.write(f"systemerror {n} {name}: {e}\n")
        except BaseException:  # every refusal is an answer, KeyboardInterrupt from a cell included
            pass
    out.write("done\n")
    out.flush()


if __name__ == "__main__":
    main()
