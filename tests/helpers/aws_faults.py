"""AWS test helpers: a clean AWS environment and SDK sessions whose clients fail chosen calls."""
import os

import boto3


def clear_aws_environment(monkeypatch):
    """Removes the machine's AWS_* settings for the test."""
    for key in list(os.environ):
        if key.startswith("AWS_"):
            monkeypatch.delenv(key)


def refusing_session(service, operation, failure):
    """A boto3.Session class whose clients raise `failure` for `operation` of `service` (before any request)."""

    def refuse(**kwargs):
        raise failure

    class Session(boto3.Session):
        def client(self, *args, **kwargs):
            client = super().client(*args, **kwargs)
            client.meta.events.register(f"before-parameter-build.{service}.{operation}", refuse)
            return client

    return Session
