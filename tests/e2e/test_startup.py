"""Start-up of the real binary: the window "main" and the ends of the process."""
import os
import subprocess
import unittest

from launcher import Launcher, request_close, screen_size, window_geometry, window_name


class StartupTest(unittest.TestCase):
    def setUp(self):
        self.launcher = Launcher()

    def tearDown(self):
        self.launcher.stop()

    def test_window_opens_centred_with_title_and_size_and_exit_is_zero_when_destroyed(self):
        window = self.launcher.start().window_id()
        self.assertEqual(window_name(window), "Tovrel Halvet")
        width, height, x, y = window_geometry(window)
        self.assertEqual((width, height), (1000, 700))
        screen_width, screen_height = screen_size()
        self.assertLessEqual(abs(x - (screen_width - width) // 2), 1)
        self.assertLessEqual(abs(y - (screen_height - height) // 2), 1)

        request_close(window)
        code, _, err = self.launcher.wait()
        self.assertEqual(code, 0, err)

    def test_minimized_flag_changes_nothing(self):
        self.launcher.process = subprocess.Popen(
            [os.environ["HALVET_BINARY"], "--minimized"], env=self.launcher.env,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        window = self.launcher.window_id()
        self.assertEqual(window_geometry(window)[:2], (1000, 700))

    def test_failing_facility_ends_start_up_with_101_naming_it(self):
        # The single-window guard cannot write its PID file into a temporary
        # directory that does not exist.
        self.launcher.env["TMPDIR"] = os.path.join(self.launcher.root, "missing")
        code, _, err = self.launcher.start().wait()
        self.assertEqual(code, 101)
        self.assertIn("error while running vesko application", err)
        self.assertIn("single-window", err)
        self.assertIn("No such file or directory (os error 2)", err)


if __name__ == "__main__":
    unittest.main()
