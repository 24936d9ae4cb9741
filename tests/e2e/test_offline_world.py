"""What the tests let the application reach: 127.0.0.1, and PyPI for the real engine's base
install. Every download setting the application has is pointed at this machine in every session
the harness starts, and the optional installs of the real engine look for their packages on the
fixture server, not on the indexes the shipped requirements name."""

from __future__ import annotations

import re
import shutil
import tempfile
import unittest
from pathlib import Path
from urllib.parse import urlsplit

from tests.e2e.engine_env import BASE_REQUIREMENTS, EngineEnvironment, point_optional_installs_at
from tests.e2e.harness import DOWNLOAD_SETTINGS, OFFLINE, REPO, AppSession

SETTINGS_SOURCE = REPO / "src" / "settings" / "settings.cpp"
LOCAL_HOSTS = {"127.0.0.1", "localhost"}


def pins(requirements: str) -> list[str]:
    """The requirement lines of a requirements file, without its comments and options."""
    return [line for line in requirements.splitlines() if line.strip() and not line.lstrip().startswith(("#", "-"))]


def urls_of(env: dict[str, str]) -> dict[str, str]:
    return {name: value for name, value in env.items() if name.startswith("VORNELDA_") and name.endswith("_URL")}


class OfflineWorldTest(unittest.TestCase):
    def test_the_harness_knows_every_download_setting(self):
        source = SETTINGS_SOURCE.read_text()
        downloads = set(re.findall(r'download\("(VORNELDA_[A-Z_]+)"', source))
        self.assertTrue(downloads, f"no download settings found in {SETTINGS_SOURCE}")
        self.assertEqual(set(DOWNLOAD_SETTINGS), downloads)
        self.assertIn('"VORNELDA_UPDATER_URL"', source)

    def test_every_session_points_every_download_at_this_machine(self):
        expected = {f"{name}_URL" for name in DOWNLOAD_SETTINGS} | {"VORNELDA_UPDATER_URL"}
        with EngineEnvironment(optional_engines=False) as engine:
            for name, env in (("no settings of its own", {}), ("offline", OFFLINE), ("stand-in engine", engine.env)):
                with self.subTest(name):
                    session = AppSession(env=env, name="offline-world")
                    self.addCleanup(session.stop)
                    urls = urls_of(session.env())
                    self.assertLessEqual(expected, set(urls))
                    for setting, url in urls.items():
                        self.assertIn(urlsplit(url).hostname, LOCAL_HOSTS, f"{setting}={url}")

    def test_the_real_engines_optional_installs_look_on_the_fixture_server_only(self):
        shipped = REPO / "sidecar"
        folder = Path(tempfile.mkdtemp(prefix="vornelda-requirements-"))
        self.addCleanup(shutil.rmtree, folder, True)
        for requirements in shipped.glob("requirements-*.txt"):
            shutil.copyfile(requirements, folder / requirements.name)
        # What this guards against: the shipped LaMa requirements name PyTorch's own wheel index.
        self.assertRegex((shipped / "requirements-lama.txt").read_text(), r"(?m)^--index-url https://")

        point_optional_installs_at(folder, "http://127.0.0.1:8/simple/")

        optional = sorted(p.name for p in folder.glob("requirements-*.txt") if p.name != BASE_REQUIREMENTS)
        self.assertIn("requirements-lama.txt", optional)
        self.assertIn("requirements-paddle.txt", optional)
        for name in optional:
            with self.subTest(name):
                text = (folder / name).read_text()
                hosts = {urlsplit(url).hostname for url in re.findall(r"https?://\S+", text)}
                self.assertEqual(hosts, {"127.0.0.1"}, text)
                self.assertEqual(pins(text), pins((shipped / name).read_text()))
        self.assertEqual((folder / BASE_REQUIREMENTS).read_bytes(), (shipped / BASE_REQUIREMENTS).read_bytes())


if __name__ == "__main__":
    unittest.main()
