from fake_engine import FakeEngine, engine  # noqa: F401  (the fixture is shared with tests/fleet)
