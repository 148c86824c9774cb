"""Writes orders.csv, the sample the example job prepares: 3000 order rows with messy texts,
numbers, dates and gaps. Deterministic (fixed seed); run it again only to change the sample.

    .venv/bin/python examples/make_orders.py
"""
import pathlib

import numpy as np
import pandas as pd

ROWS = 3000


def make(rows=ROWS, seed=2024):
    rng = np.random.default_rng(seed)
    customers = ["  ana lima", "BRUNO costa ", "chen wei", "Dara  Okafor", "emil novak", "  FATIMA khan  ",
                 "gus olsen", "hana sato"]
    cities = ["Oslo", "Lima", "Pune", "Osaka", "Quito"]
    frame = pd.DataFrame({
        "order_id": np.arange(1, rows + 1),
        "customer": np.array(customers, dtype=object)[rng.integers(0, len(customers), rows)],
        "city": np.array(cities, dtype=object)[rng.integers(0, len(cities), rows)],
        "channel": rng.choice(np.array(["web", "store", "test"], dtype=object), rows, p=[0.6, 0.37, 0.03]),
        "qty": rng.integers(1, 25, rows).astype(float),
        "unit_price": np.round(rng.gamma(2.0, 6.0, rows) + 0.5, 2),
        "order_date": (pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.integers(0, 366, rows), unit="D"))
        .strftime("%Y-%m-%d"),
    })
    # Gaps, as exports from shop systems have them.
    for column, share in (("customer", 0.03), ("city", 0.02), ("qty", 0.05), ("order_date", 0.02)):
        frame.loc[rng.random(rows) < share, column] = None
    return frame


if __name__ == "__main__":
    target = pathlib.Path(__file__).with_name("orders.csv")
    make().to_csv(target, index=False)
    print(f"wrote {target}")
