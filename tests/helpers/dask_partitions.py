"""What the computed partitions of a Dask frame (or the batches of a pandas-on-Spark frame) hold,
against what the frame declares (its meta, its dtypes): dask's shuffles carry partitions in the
declared types and fail on any other."""
import collections
import json
import re
import threading

import dask
import pandas as pd


def same_type(got, declared):
    """Column types alike; categorical ones by their categories and order (dask's shuffles give texts
    back as objects in the categories of a partition it declares with Arrow-held ones)."""
    if isinstance(got, pd.CategoricalDtype) and isinstance(declared, pd.CategoricalDtype):
        return got.ordered == declared.ordered and list(got.categories) == list(declared.categories)
    return got == declared


def partition_differences(frame, **compute):
    """(partition, column, its type, the declared type) of each column a partition holds in another
    type than the frame declares, and (partition, "columns", its columns) where the columns differ."""
    meta = frame._meta.dtypes
    found = []
    for i, part in enumerate(dask.compute(*frame.to_delayed(), **compute)):
        if list(part.columns) != list(meta.index):
            found.append((i, "columns", list(part.columns)))
            continue
        # (by position: a frame may hold two columns of one name)
        found += [(i, c, str(part.dtypes.iloc[j]), str(meta.iloc[j])) for j, c in enumerate(meta.index)
                  if not same_type(part.dtypes.iloc[j], meta.iloc[j])]
    return found


def batch_differences(frame):
    """(batch, column, its type, the declared type) of each column a batch of the pandas-on-Spark
    `frame` holds in another type than the frame declares."""
    declared = {c: str(t) for c, t in frame.dtypes.items()}

    def types(batch):
        return pd.DataFrame({"held": [json.dumps({c: str(t) for c, t in batch.dtypes.items()})] * len(batch)})

    found = []
    for n, held in enumerate(frame.pandas_on_spark.apply_batch(types)["held"].unique().to_numpy()):
        found += [(n, c, t, declared.get(c)) for c, t in json.loads(held).items() if declared.get(c) != t]
    return found


def part_differences(frame):
    """partition_differences of a Dask frame, batch_differences of a pandas-on-Spark one."""
    return partition_differences(frame) if hasattr(frame, "to_delayed") else batch_differences(frame)


class CountingReader:
    """Makes partition i of a Dask frame (dd.from_map) with `make(i)`, counting how often each one
    is made (read)."""

    def __init__(self, make):
        self.make = make
        self.reads = collections.Counter()
        self.lock = threading.Lock()

    def __dask_tokenize__(self):
        return ("counting-reader", id(self))

    def __call__(self, i):
        with self.lock:
            self.reads[i] += 1
        return self.make(i)


class ColumnsReader(CountingReader):
    """A CountingReader of the columns Dask asks for (its projection reaches the reader), counting
    each read by its partition and those columns, sorted (None: every column)."""

    def __dask_tokenize__(self):
        return ("columns-reader", id(self))

    def __call__(self, i, columns=None):
        with self.lock:
            self.reads[i, None if columns is None else tuple(sorted(columns))] += 1
        part = self.make(i)
        return part if columns is None else part[list(columns)]


# Dask's expressions of a concatenation, which a step adding its columns beside the frame's plans
CONCATENATIONS = ("Concat", "ConcatIndexed")


def planned(frame, aside=()):
    """The kinds of expression Dask's optimised plan of the frame holds, those it fuses among them,
    but the kinds `aside`."""
    kinds, todo = set(), [frame.optimize().expr]
    while todo:
        for node in todo.pop().walk():
            kinds.add(type(node).__name__)
            if type(node).__name__ == "Fused":
                todo.extend(node.exprs)
    return kinds - {"Fused", *aside}


def python_functions(frame):
    """How many Python functions Spark's optimised plan of a pandas-on-Spark frame calls on its rows."""
    plan = frame.spark.frame()._jdf.queryExecution().optimizedPlan().toString()
    nodes = [line for line in plan.splitlines() if re.search(r"(ArrowEvalPython|BatchEvalPython|MapInPandas)", line)]
    return sum(line.count("udf(") for line in nodes)
