"""What the computed partitions of a Dask frame hold, against what the frame declares (its meta):
dask's shuffles carry partitions in the declared types and fail on any other."""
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
