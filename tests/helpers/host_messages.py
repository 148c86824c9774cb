"""The host's own texts for refusals whose wording changes between interpreter versions."""
import abc
import re


def abstract_refusal(name, methods):
    """A pattern of exactly the refusal the host gives for instantiating an abstract class `name`
    whose `methods` have no implementation."""
    namespace = {method: abc.abstractmethod(lambda self: None) for method in methods}
    try:
        abc.ABCMeta(name, (abc.ABC,), namespace)()
    except TypeError as e:
        return re.escape(str(e))
    raise AssertionError("an abstract class was instantiated")
