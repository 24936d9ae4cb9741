"""What the application tells the sidecar through its environment."""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Mapping, Optional


@dataclass(frozen=True)
class Settings:
    port: int
    token: Optional[str]
    provider: str
    model_type: str
    paddle_det_model_dir: Optional[str]
    paddle_rec_model_dir: Optional[str]
    rapid_model_root_dir: Optional[str]
    rapid_det_model_path: Optional[str]
    rapid_rec_model_path: Optional[str]
    rapid_cls_model_path: Optional[str]
    lama_model_path: Optional[str]


class SettingsError(ValueError):
    pass


def _text(env: Mapping[str, str], name: str) -> Optional[str]:
    value = env.get(name)
    if value is None or value.strip() == "":
        return None
    return value


def load_settings(env: Mapping[str, str] = os.environ) -> Settings:
    raw_port = _text(env, "VORNELDA_OCR_PORT")
    if raw_port is None:
        raise SettingsError("VORNELDA_OCR_PORT is not set")
    try:
        port = int(raw_port.strip(), 10)
    except ValueError:
        raise SettingsError(f"VORNELDA_OCR_PORT is not a port number: {raw_port!r}") from None
    if not 1 <= port <= 65535:
        raise SettingsError(f"VORNELDA_OCR_PORT is out of range: {port}")

    provider = (_text(env, "VORNELDA_OCR_PROVIDER") or "rapid").strip().lower()
    model_type = (_text(env, "VORNELDA_OCR_MODEL_TYPE") or "").strip().lower()
    if not model_type:
        model_type = "server" if provider == "paddle" else "mobile"

    # An empty token would make every request "authorised"; treat it as unset
    # so the service refuses everything instead.
    token = env.get("VORNELDA_OCR_TOKEN") or None

    return Settings(
        port=port,
        token=token,
        provider=provider,
        model_type=model_type,
        paddle_det_model_dir=_text(env, "VORNELDA_OCR_DET_MODEL_DIR"),
        paddle_rec_model_dir=_text(env, "VORNELDA_OCR_REC_MODEL_DIR"),
        rapid_model_root_dir=_text(env, "VORNELDA_RAPID_MODEL_ROOT_DIR"),
        rapid_det_model_path=_text(env, "VORNELDA_RAPID_DET_MODEL_PATH"),
        rapid_rec_model_path=_text(env, "VORNELDA_RAPID_REC_MODEL_PATH"),
        rapid_cls_model_path=_text(env, "VORNELDA_RAPID_CLS_MODEL_PATH"),
        lama_model_path=_text(env, "VORNELDA_LAMA_MODEL_PATH"),
    )
