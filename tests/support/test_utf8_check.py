"""The UTF-8 check of Arrow text columns whose buffers come from outside: on each of its paths
(32 bytes a step, 16, and the automaton a byte at a time, chosen by VMR_UTF8_CHECK) it accepts
exactly what the host's decoder accepts, wherever in a vector step the bytes fall, and the error
of a refused column is the decoder's for its first such cell."""
import itertools
import random

import pandas as pd
import pyarrow as pa
import pytest

from velmoracore.wrangle2 import WrangleC2 as W

E = "PANDAS"


def hand_made(cells, validity=None):
    """A string[pyarrow] column over exactly these bytes (Arrow does not check buffers made by hand)."""
    data = b"".join(cells)
    offsets = [0, *itertools.accumulate(len(c) for c in cells)]
    buffers = [validity, pa.py_buffer(pa.array(offsets, pa.int64()).buffers()[1]), pa.py_buffer(data)]
    arr = pa.Array.from_buffers(pa.large_string(), len(cells), buffers)
    return pd.Series(pd.arrays.ArrowStringArray(pa.chunked_array([arr])))


def well_formed(b):
    try:
        b.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


# Byte sequences the decoder refuses: overlong forms, surrogates, past U+10FFFF, bytes that start
# nothing, lone continuations, sequences cut short.
BAD = [b"\xc0\x80", b"\xc1\xbf", b"\xe0\x80\x80", b"\xe0\x9f\xbf", b"\xf0\x80\x80\x80", b"\xf0\x8f\xbf\xbf",
       b"\xed\xa0\x80", b"\xed\xbf\xbf", b"\xf4\x90\x80\x80", b"\xf5\x80\x80\x80", b"\xf8", b"\xfe", b"\xff", b"\x80",
       b"\xbf", b"\xc3", b"\xe4\xb8", b"\xf0\x9f\x98", b"\xc3\x28", b"\xe4\x28\xad", b"\xf0\x9f\x28\x80"]
GOOD = ["a", "é", "中", "😀", "\U0010ffff", "\u07ff", "\u0800", "\uffff", "\U00010000", "\ud7ff", "\ue000"]


def cases(seed, n):
    """Byte strings around the widths of the vector steps, well-formed or broken at any place."""
    rng = random.Random(seed)
    out = []
    for _ in range(n):
        text = "".join(rng.choice(GOOD) if rng.random() < 0.5 else chr(rng.randrange(0x20, 0x7f))
                       for _ in range(rng.choice([0, 1, 5, 7, 8, 15, 16, 17, 30, 31, 32, 33, 40, 63, 64, 65, 100])))
        b = bytearray(text.encode())
        what = rng.random()
        if what < 0.35:
            at = rng.randrange(len(b) + 1)
            b[at:at] = rng.choice(BAD)
        elif what < 0.5 and b:
            b[rng.randrange(len(b))] = rng.randrange(256)
        elif what < 0.6 and b:
            del b[rng.randrange(len(b)):]
        out.append(bytes(b))
    return out


@pytest.fixture(params=["avx2", "ssse3", "scalar"])
def path(request, monkeypatch):
    monkeypatch.setenv("VMR_UTF8_CHECK", request.param)
    return request.param


def around_the_steps():
    """Runs of ASCII (which the vector paths step over) with a sequence at every place of a step."""
    out = []
    for k in range(0, 134):
        for piece in [b"\xc3", b"\xe4\xb8", b"\xf0\x9f\x98", b"\x80", b"\xc3\xa9", "😀".encode(), b"\xed\xa0\x80"]:
            out.append(b"a" * k + piece + b"b" * (133 - k))
            out.append(b"a" * k + piece)
    return out


def test_the_check_accepts_what_the_decoder_accepts(path):
    for b in cases(20240611, 1500) + around_the_steps():
        # the cell between others, so that the check meets it at every offset of its steps
        for cells in [[b], [b"ab" * 9, b, "é中".encode() * 7]]:
            col = hand_made(cells)
            if well_formed(b):
                assert W.vmr_len_fast(E, len(cells), col).tolist() == [len(c.decode()) for c in cells], b
            else:
                with pytest.raises(UnicodeDecodeError) as expected:
                    b.decode("utf-8")
                with pytest.raises(UnicodeDecodeError) as refused:
                    W.vmr_len_fast(E, len(cells), col)
                assert str(refused.value) == str(expected.value), b


def test_a_row_that_starts_or_ends_inside_a_character_is_refused(path):
    # the bytes of the whole block are well-formed; the rows cut a character in two
    data = "aé中😀b".encode()
    for cut in range(1, len(data)):
        cells = [data[:cut], data[cut:]]
        col = hand_made(cells)
        if all(well_formed(c) for c in cells):
            assert W.vmr_left_fast(E, 2, col, 99).tolist() == [c.decode() for c in cells]
        else:
            with pytest.raises(UnicodeDecodeError):
                W.vmr_left_fast(E, 2, col, 99)


def test_long_columns_are_checked_in_every_run(path, monkeypatch):
    # a long column is checked a run of rows at a time, by several threads: one bad cell anywhere
    monkeypatch.setenv("VMR_PASS_SPLIT_BYTES", "0")
    monkeypatch.setenv("VMR_PASS_THREADS", "4")
    good = ["é中x😀".encode() * (i % 9) for i in range(30_000)]
    assert W.vmr_len_fast(E, len(good), hand_made(good)).sum() == sum(len(c.decode()) for c in good)
    for at in [0, 4095, 17_000, 29_999]:
        cells = list(good)
        cells[at] = cells[at][:-1] if cells[at] else b"\xff"
        with pytest.raises(UnicodeDecodeError):
            W.vmr_exact_fast(E, len(cells), hand_made(cells), "é")
