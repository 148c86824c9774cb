"""The public-API forms of the interpreter's private functions answer as the private ones do, so
the package builds and behaves the same on interpreters without them."""
import pytest

from velmoracore._vmrsupport import _cpython_fallback_mismatches, _cpython_text_forms

INTS = [0, 1, -1, 7, 2**31 - 1, 2**31, -2**31, -2**31 - 1, 2**63, -2**63 - 1, 2**200 + 5, -3**90, True]


def test_character_and_integer_forms_agree_everywhere():
    assert _cpython_fallback_mismatches(0, 0x110000, 1, INTS) == []


@pytest.mark.parametrize(
    "text, chars, separator, items",
    [
        ("xxabcxx", "x", "-", ["a", "b", "c"]),
        ("\u00e9\u00e9a\u00e9", "\u00e9", "", []),
        ("\U0001F600ab\U0001F600", "\U0001F600b", "\u00df", ["\U0001F600", ""]),
        ("", "", ", ", ["only"]),
    ],
)
def test_text_forms_agree(text, chars, separator, items):
    pairs = _cpython_text_forms(text, chars, separator, items)
    assert [a for a, _ in pairs] == [text.lstrip(chars), text.rstrip(chars), text.strip(chars), separator.join(items)]
    assert all(a == b for a, b in pairs)


@pytest.mark.parametrize("data, size", [(b"abcdef", 3), (b"abcdef", 0), (b"abcdef", 6), (bytes(range(256)) * 4096, 1000001)])
def test_bytes_are_cut_alike(data, size):
    from velmoracore._vmrsupport import _cpython_shrink_bytes

    assert _cpython_shrink_bytes(data, size) == [data[:size]] * 2


class Base:
    shared = 1

    def method(self):
        pass


class Left(Base):
    shared = 2


class Right(Base):
    only_right = 3


class Both(Left, Right):
    pass


class Later(Both):
    pass


@pytest.mark.parametrize("type_, name", [
    (Both, "shared"), (Both, "only_right"), (Both, "method"), (Both, "missing"), (Both, "__init__"),
    (type, "__call__"), (int, "real"), (bool, "__and__"), (Later, "shared"),
])
def test_type_lookups_agree(type_, name):
    from velmoracore._vmrsupport import _cpython_type_lookup

    found, by_public_api = _cpython_type_lookup(type_, name)
    expected = next((vars(t)[name] for t in type_.__mro__ if name in vars(t)), None)
    assert found is by_public_api is expected


def test_a_type_lookup_sees_a_change_of_a_base():
    from velmoracore._vmrsupport import _cpython_type_lookup

    assert _cpython_type_lookup(Later, "shared") == (2, 2)
    Right.shared = 5  # behind Left in the order: Left's value still comes first
    Left.shared = 4
    try:
        assert _cpython_type_lookup(Later, "shared") == (4, 4)
        del Left.shared
        assert _cpython_type_lookup(Later, "shared") == (5, 5)
    finally:
        Left.shared = 2
        del Right.shared
