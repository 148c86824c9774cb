"""The fake container engine: a program that records its calls and answers from a per-test script,
set as the engine setting for one test (fixture `engine`)."""
import json
import sys
import textwrap

import pytest
from child_programs import end_lingering_children, start_lingering_child

from velmoracore.basecfg import basecfg_glbl

ENGINE = textwrap.dedent("""\
    import json, os, sys, time
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "script.json")) as f:
        script = json.load(f)
    with open(os.path.join(here, "calls.jsonl"), "a") as f:
        f.write(json.dumps({"argv": sys.argv[1:], "proxy_env": {k: os.environ.get(k) for k in
                            ("HTTP_PROXY", "HTTPS_PROXY")}}) + "\\n")
    answer = script.get(" ".join(sys.argv[1:3]), script.get(sys.argv[1], script.get("*", {})))
    if answer.get("linger"):
        exec(answer["linger"])
    time.sleep(answer.get("sleep", 0))
    sys.stdout.write(answer.get("stdout", ""))
    sys.stdout.flush()
    sys.exit(answer.get("code", 0))
""")


class FakeEngine:
    """A container engine program that records its calls and answers from a per-test script."""

    def __init__(self, folder):
        self.folder = folder
        self.program = folder / "engine.py"
        self.program.write_text(ENGINE)
        self.answers = {}
        self.answer("*")

    def answer(self, words, stdout="", code=0, sleep=0, linger=False):
        """`linger`: the engine first leaves a child of its own holding its output for 30 seconds."""
        self.answers[words] = {"stdout": stdout, "code": code, "sleep": sleep,
                               "linger": start_lingering_child(self.folder / "lingering.pids", 30) if linger else ""}
        (self.folder / "script.json").write_text(json.dumps(self.answers))

    def calls(self):
        path = self.folder / "calls.jsonl"
        if not path.exists():
            return []
        return [json.loads(line) for line in path.read_text().splitlines()]


@pytest.fixture
def engine(tmp_path):
    """The fake engine as the engine setting: two words, the interpreter and the program."""
    folder = tmp_path / "engine"
    folder.mkdir()
    fake = FakeEngine(folder)
    before = basecfg_glbl.cnt_eng
    basecfg_glbl.cnt_eng = f"{sys.executable} {fake.program}"
    yield fake
    basecfg_glbl.cnt_eng = before
    end_lingering_children(folder / "lingering.pids")
