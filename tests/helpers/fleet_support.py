"""What the tests of the node managers share: the region, settings with replacements, a
recording stand-in for the SDK's session class."""
from velmoracore.basecfg import basecfg_glbl
from velmoracore.skyspec import CloudRegionDef

REGION = CloudRegionDef("AWS", "us-east-1", "US East", "use1")


class Settings:
    """The configuration as a node manager reads it, with some settings replaced for one test."""

    def __init__(self, conf=None, **replaced):
        self.replaced = replaced
        self.conf = conf or {}  # (section, key) -> text, for the generic reader

    def __getattr__(self, name):
        if name in self.replaced:
            return self.replaced[name]
        return getattr(basecfg_glbl, name)

    def _get(self, section, key, *rest):
        if (section, key) in self.conf:
            return self.conf[(section, key)]
        return basecfg_glbl._get(section, key, *rest)


class RecordingSession:
    """Stands in for boto3.Session: records how sessions and clients are made and hands out `client`."""

    made = []
    client_to_give = None

    def __init__(self, **kwargs):
        self.made.append(("session", kwargs))

    def client(self, service, **kwargs):
        self.made.append(("client", service, kwargs))
        return self.client_to_give
