"""Attribute values cross the native boundary as text: JSON in both directions."""

import json
from typing import Any


def encode(value: Any) -> str:
    """Turns an attribute value into the text stored by the storages."""
    return json.dumps(value)


def decode(text: str) -> Any:
    """Reads back a value written by :func:`encode`."""
    return json.loads(text)
