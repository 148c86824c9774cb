import datetime
import sys

import pytest

import velmoracore.wrangle2
from velmoracore.wrangle2 import WrangleC2


def test_the_date_parser_is_looked_up_at_each_call_that_needs_it_even_after_a_first_use(monkeypatch):
    assert WrangleC2.vmr_year("March 4, 2021") == 2021
    monkeypatch.setitem(sys.modules, "dateutil.parser", None)
    with pytest.raises(ImportError):
        WrangleC2.vmr_year("March 4, 2021")
    # a value that carries its date needs no parser
    assert WrangleC2.vmr_year(datetime.datetime(2021, 3, 4)) == 2021
    monkeypatch.undo()
    assert WrangleC2.vmr_year("March 4, 2021") == 2021


def test_the_module_of_a_text_date_is_looked_up_at_each_call(monkeypatch):
    class Moment(datetime.datetime):
        @classmethod
        def strptime(cls, text, layout):
            return datetime.datetime(1900, 1, 11)

    assert WrangleC2.vmr_n("1900-01-01 00:00:00") == 2
    monkeypatch.setattr(velmoracore.wrangle2, "datetime", Moment)
    assert WrangleC2.vmr_n("1900-01-01 00:00:00") == 12


def test_cached_modules_are_taken_again_after_a_reset():
    before = WrangleC2.vmr_median(3, 1, 2)
    velmoracore.wrangle2.__reset_import_cache__()
    assert WrangleC2.vmr_median(3, 1, 2) == before == 2
