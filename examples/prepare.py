"""Example job: what the package offers so far, on a small data frame.

Finds the engine of a frame, reports the outcome of a small preparation as an operation result,
sends it through its JSON form and restores a saved record field by field.
"""
import pandas as pd

from velmoracore.bedrock import Bedrock, OPResult, VMREng, VmrDeserializer


class SamplingChoice:
    """A small saved record: its attributes at their defaults until restored."""

    def __init__(self):
        self.engine = VMREng.PANDAS
        self.sample_size = Bedrock.SAMPLING_SIZE_DEFAULT

    @staticmethod
    def create_from_dict(saved):
        choice = SamplingChoice()
        VmrDeserializer.deserialize(choice, saved, "engine", enum_class=VMREng)
        VmrDeserializer.deserialize(choice, saved, "sample_size")
        return choice


def main():
    frame = pd.DataFrame({"city": ["Oslo", "Lima", None, "Pune"], "sales": [12.5, 7.0, 3.25, None]})
    engine = VMREng.get_eng(frame)
    cleaned = frame.dropna()
    result = OPResult(success=True, msg=f"Dropped {len(frame) - len(cleaned)} incomplete rows on {engine}")
    print(cleaned.to_string(index=False))
    print("result:", result.to_json())
    print("back from JSON:", OPResult.from_json(result.to_json()).msgs)

    try:
        frame["missing column"]
    except KeyError:
        failed = OPResult(exc_info=True, msg="Formula failed")
    print("failure:", failed.msg)

    choice = SamplingChoice.create_from_dict({"engine": "DASK", "sample_size": 1000})
    print("restored:", vars(choice))
    print("core version:", Bedrock.CORE_VERSION)


if __name__ == "__main__":
    main()
