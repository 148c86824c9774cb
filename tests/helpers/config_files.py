"""Configuration files that are no regular file, or larger than a configuration text may be:
how a test makes them and the refusal the package answers with."""
import os

CONFIG_TEXT_LIMIT = 4 * 1024 * 1024  # the documented bound of a configuration text


def unfit_config_file(folder, kind, name, large_text):
    """The path of a configuration file of `kind`: "fifo" (made in `folder`), a device as it is
    ("/dev/zero", "/dev/urandom") or "large" (`large_text`, longer than the bound, in `folder`)."""
    if kind.startswith("/dev/"):
        return kind
    path = str(folder / name)
    if kind == "fifo":
        os.mkfifo(path)
    else:
        with open(path, "w") as f:
            f.write(large_text)
    return path


def refusal(path, kind):
    """The text of the ValueError that refuses reading `path`."""
    if kind == "large":
        return (f"ValueError: Configuration file {path!r} holds {os.path.getsize(path)} bytes, more than the "
                f"{CONFIG_TEXT_LIMIT} bytes a configuration file may hold")
    return f"ValueError: {path!r} is not a regular file"
