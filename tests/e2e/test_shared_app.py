"""Tests that share one application: one whose application dies never fails the tests after it;
the death is reported once, by the class."""

import io
import os
import signal
import unittest

from tests.e2e.engine_env import wait_until
from tests.e2e.harness import OFFLINE, WAIT, AppSession, SharedAppTest


class SharedAppTestTest(unittest.TestCase):
    def test_a_killed_application_is_started_again_for_the_next_test_and_reported(self):
        seen = {}

        class Crashing(SharedAppTest):
            @classmethod
            def setUpClass(cls):
                cls.start_shared_app(AppSession(env=OFFLINE, name="shared-app-crash"))

            def test_1_the_application_dies(self):
                seen["first"] = pid = self.app.app_pid()
                os.kill(pid, signal.SIGKILL)
                wait_until(lambda: not self.app.answers(), WAIT, what="the killed application to stop answering")

            def test_2_a_command_after_it(self):
                seen["second"] = self.app.app_pid()
                answer = self.app.invoke("get_history_directory", {"historyDir": None})
                self.assertTrue(answer["ok"], answer)

        suite = unittest.defaultTestLoader.loadTestsFromTestCase(Crashing)
        result = unittest.TextTestRunner(stream=io.StringIO(), verbosity=0).run(suite)

        self.assertEqual(result.testsRun, 2)
        self.assertEqual(result.failures, [])
        self.assertEqual(len(result.errors), 1, result.errors)
        self.assertIn("started again before: test_2_a_command_after_it", result.errors[0][1])
        self.assertNotEqual(seen["second"], seen["first"])


if __name__ == "__main__":
    unittest.main()
