"""An interrupt or MemoryError raised while a formula looks at its argument's attributes passes."""
import pytest

from velmoracore.wrangle2 import WrangleC2 as W


class Raising:
    """Raises `error` where its column type is asked for; has no other attribute."""

    def __init__(self, error):
        self.error = error

    def __getattr__(self, name):
        if name == "dtype":
            raise self.error
        raise AttributeError(name)


@pytest.mark.parametrize("error", [KeyboardInterrupt, MemoryError])
def test_errors_that_are_not_ordinary_pass_the_attribute_test(error):
    with pytest.raises(error):
        W.vmr_exact_fast("PANDAS", None, Raising(error), "ab")
