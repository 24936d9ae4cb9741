"""The application shell end to end: window, packaged UI, commands, permissions, events."""

import subprocess
import unittest

from tests.e2e.harness import OFFLINE, WAIT, AppSession, SharedAppTest

# Provisioning must fail at once and never reach the network: the runtime download points at a
# closed port on this machine.


class ShellEndToEnd(SharedAppTest):
    @classmethod
    def setUpClass(cls):
        cls.start_shared_app(AppSession(env=OFFLINE, name="shell"))

    def invoke(self, name, args=None):
        return self.app.invoke(name, args or {})

    def test_window_title_size_and_minimum(self):
        self.assertIn("Vornelda", self.app.x_window_title().splitlines())
        rect = self.app.driver.window_rect()
        self.assertEqual((rect["width"], rect["height"]), (1200, 800))
        try:
            shrunk = self.app.driver.set_window_rect(width=400, height=300)
            self.assertGreaterEqual(shrunk["width"], 900)
            self.assertGreaterEqual(shrunk["height"], 600)
        finally:
            self.app.driver.set_window_rect(width=1200, height=800)

    def test_a_route_loads_directly(self):
        try:
            self.app.driver.navigate("vornelda://localhost/history")
            self.app.wait_for_bridge()
            self.assertEqual(self.app.driver.current_url(), "vornelda://localhost/history")
            self.assertEqual(self.app.driver.execute("return document.title"), "Vornelda Desktop Beta")
            self.assertTrue(self.app.wait_for("return document.getElementById('root').childElementCount > 0"))
        finally:
            self.app.driver.navigate("vornelda://localhost/")
            self.app.wait_for_bridge()

    def test_command_round_trip(self):
        answer = self.invoke("get_history_directory", {"historyDir": None})
        self.assertTrue(answer["ok"], answer)
        expected = str(self.app.tmp / "data" / "com.vornelda.desktop.beta" / "History")
        self.assertEqual(answer["value"], expected)
        self.assertTrue((self.app.tmp / "data" / "com.vornelda.desktop.beta" / "History").is_dir())

        # Key order as the page sees it (WebDriver's own transport does not keep it).
        keys = self.app.driver.execute_async("""
            const done = arguments[0];
            window.vornelda.invoke("local_ocr_status", {}).then((s) => done(Object.keys(s)), (e) => done(String(e)));
        """)
        self.assertEqual(keys, ["ready", "ocr_ready", "url", "message", "model", "runtime", "ocr_provider",
                                "ocr_model_type", "rapid_ready", "paddle_ready", "venv_ready", "lama_ready",
                                "busy"])

    def test_rejections_use_the_exact_texts(self):
        cases = [
            ("open_File", {"path": "/"}, "Command open_File not found"),
            ("open_file ", {"path": "/"}, "Command open_file  not found"),
            ("open_file", {}, "invalid args `path` for command `open_file`: "
                              "command open_file missing required key path"),
            ("open_file", {"path": 5}, "invalid args `path` for command `open_file`: "
                                       "invalid type: integer `5`, expected a string"),
            ("open_file", {"path": 2.5}, "invalid args `path` for command `open_file`: "
                                         "invalid type: floating point `2.5`, expected a string"),
            ("open_file", {"path": 1e21}, "invalid args `path` for command `open_file`: "
                                          "invalid type: floating point `1e21`, expected a string"),
            ("open_file", {"path": None}, "invalid args `path` for command `open_file`: "
                                          "invalid type: null, expected a string"),
            ("open_file", {"path": [1]}, "invalid args `path` for command `open_file`: "
                                         "invalid type: sequence, expected a string"),
            ("list_history_files", {"historyDir": {"a": 1}}, "invalid args `historyDir` for command "
                                                             "`list_history_files`: invalid type: map, expected a string"),
            ("open_file", {"path": "/no/such/file.pptx"}, "File not found: /no/such/file.pptx"),
        ]
        for name, args, error in cases:
            with self.subTest(name=name, args=args):
                self.assertEqual(self.invoke(name, args), {"ok": False, "error": error})

    def test_a_post_outside_the_command_path_is_an_error_not_a_page(self):
        # "/__ipc/.." is folded to "/" before it reaches the app: the call must fail as a call.
        answers = self.app.driver.execute_async("""
            const done = arguments[0];
            const paths = ["/__ipc/..", "/__ipc/%2e%2e", "/index.html", "/"];
            Promise.all(paths.map((path) => fetch(path, {method: "POST", body: "{}"})
                .then(async (r) => [path, r.status, (await r.text()).slice(0, 40)],
                      (e) => [path, 0, String(e)])))
              .then(done);
        """)
        for path, status, text in answers:
            with self.subTest(path=path):
                self.assertNotEqual(status, 200, text)
                self.assertNotIn("<", text)
        # The page itself is still served to a plain request.
        status = self.app.driver.execute_async("""
            const done = arguments[0];
            fetch("/index.html").then((r) => done(r.status), (e) => done(String(e)));
        """)
        self.assertEqual(status, 200)

    def test_plugin_commands_outside_the_permission_set_are_refused(self):
        for name in ("plugin:window|set_size", "plugin:store|get", "plugin:fs|remove"):
            with self.subTest(name=name):
                answer = self.invoke(name, {"path": "x"})
                self.assertFalse(answer["ok"])
                self.assertEqual(answer["error"], f'{name} not allowed on window "main"')

    def test_file_system_scope(self):
        cache = self.invoke("plugin:path|resolve_directory", {"directory": "AppCache"})["value"]
        self.assertEqual(cache, str(self.app.tmp / "cache" / "com.vornelda.desktop.beta"))
        written = self.app.driver.execute_async("""
            const [dir, done] = arguments;
            const {fs} = window.vornelda;
            const data = new Uint8Array([0, 1, 2, 255, 10, 13]);
            fs.mkdir(dir + "/pptx", {recursive: true})
              .then(() => fs.writeFile(dir + "/pptx/t.bin", data))
              .then(() => fs.readFile(dir + "/pptx/t.bin"))
              .then((back) => done(Array.from(back)))
              .catch((e) => done(String(e)));
        """, cache)
        self.assertEqual(written, [0, 1, 2, 255, 10, 13])
        for path in ("/etc/hostname", str(self.app.home / ".bashrc"), cache + "/../escape.txt"):
            with self.subTest(path=path):
                answer = self.invoke("plugin:fs|read_file", {"path": path})
                self.assertEqual(answer, {"ok": False, "error": f"forbidden path: {path}"})

    def test_call_bodies_arrive_whole_whatever_their_size(self):
        # The native side reads a call's body in steps (a small first read, then big chunks):
        # bodies just under, at and just over each step must come through byte for byte.
        cache = self.invoke("plugin:path|resolve_directory", {"directory": "AppCache"})["value"]
        for size in (0, 1, 16383, 16384, 16385, (1 << 20) + 16384, (1 << 20) + 16385, 3 * (1 << 20) + 7):
            with self.subTest(size=size):
                result = self.app.driver.execute_async("""
                    const [path, size, done] = arguments;
                    const {fs} = window.vornelda;
                    const data = new Uint8Array(size);
                    for (let i = 0; i < size; i++) data[i] = (i * 131 + (i >> 12)) & 255;
                    fs.writeFile(path, data)
                      .then(() => fs.readFile(path))
                      .then((back) => done({length: back.length,
                                            same: back.length === size && back.every((b, i) => b === data[i])}))
                      .catch((e) => done({error: String(e)}));
                """, f"{cache}/body-{size}.bin", size)
                self.assertEqual(result, {"length": size, "same": True})

    def test_a_path_picked_in_the_save_dialog_joins_the_scope_alone(self):
        docs = self.app.home / "Documents"
        docs.mkdir(parents=True, exist_ok=True)
        picked = str(docs / "picked.pptx")
        self.app.driver.execute("""
            window.__picked = "pending";
            window.vornelda.dialog.save({title: "Save Copy Test", defaultPath: arguments[0]})
              .then((p) => { window.__picked = p; }, (e) => { window.__picked = "error: " + e; });
        """, picked)
        env = self.app.env()
        windows = subprocess.run(["xdotool", "search", "--sync", "--name", "Save Copy Test"], env=env,
                                 capture_output=True, text=True, timeout=WAIT).stdout.split()
        self.assertTrue(windows, "the save dialog did not open")
        subprocess.run(["xdotool", "windowfocus", "--sync", windows[-1], "key", "Return"], env=env, timeout=WAIT)
        self.assertEqual(self.app.wait_for("return window.__picked !== 'pending' && window.__picked"), picked)

        write = """
            const [path, done] = arguments;
            window.vornelda.fs.writeFile(path, new Uint8Array([80, 75]))
              .then(() => done("written"), (e) => done(String(e)));
        """
        self.assertEqual(self.app.driver.execute_async(write, picked), "written")
        self.assertEqual((docs / "picked.pptx").read_bytes(), b"PK")
        sibling = str(docs / "other.pptx")
        self.assertEqual(self.app.driver.execute_async(write, sibling), f"forbidden path: {sibling}")

    def test_shell_open_refuses_a_file_path(self):
        answer = self.invoke("plugin:shell|open", {"path": "/etc/passwd"})
        self.assertFalse(answer["ok"])

    def test_the_page_runs_under_a_policy_with_the_script_hashes(self):
        policy = self.app.driver.execute_async("""
            const done = arguments[0];
            fetch("/").then((r) => done(r.headers.get("content-security-policy")));
        """)
        self.assertIn("script-src 'self' 'sha256-", policy)
        self.assertEqual(policy.count("'sha256-"), 4)
        ran = self.app.driver.execute_async("""
            const done = arguments[0];
            window.__inlineRan = false;
            const s = document.createElement("script");
            s.textContent = "window.__inlineRan = true";
            document.body.appendChild(s);
            setTimeout(() => done(window.__inlineRan), 100);
        """)
        self.assertFalse(ran, "an inline script ran despite the policy")

    def test_navigation_never_leaves_the_app(self):
        for target in ("https://example.com/", "file:///etc/passwd"):
            with self.subTest(target=target):
                self.app.driver.execute("location.href = arguments[0]", target)
                self.app.wait_for("return document.readyState === 'complete'")
                self.assertTrue(self.app.driver.current_url().startswith("vornelda://localhost/"))

    def test_events_reach_the_page_in_order(self):
        events = self.app.driver.execute_async("""
            const done = arguments[0];
            const seen = [];
            const {listen, invoke} = window.vornelda;
            Promise.all([
              listen("local-ocr-status", (p) => seen.push(["local-ocr-status", Object.keys(p), p])),
              listen("setup-progress", (p) => {
                seen.push(["setup-progress", Object.keys(p), p]);
                if (p.state === "failed") done(seen);
              }),
            ]).then(() => invoke("retry_ocr_setup", {}));
            setTimeout(() => done(seen), 20000);
        """)
        names = [name for name, _, _ in events]
        self.assertIn("local-ocr-status", names)
        self.assertEqual(names[-1], "setup-progress")
        _, keys, failed = events[-1]
        self.assertEqual(keys, ["phase", "message", "percent", "state", "bytes_downloaded",
                                        "bytes_total", "detail"])
        self.assertEqual(failed["state"], "failed")

    def test_screenshot(self):
        self.app.wait_for("return document.readyState === 'complete'")
        path = self.app.screenshot("shell-workspace")
        self.assertGreater(path.stat().st_size, 1000)


if __name__ == "__main__":
    unittest.main()
