// The release program cannot be driven: it carries no automation, and a
// WebDriver session against it never starts.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { test } from "node:test";

import { Session, binaries, makeSandbox, windowName } from "./launcher.mjs";

// The call that lets a web context be automated; a program that makes it
// imports its name.
const ALLOW_AUTOMATION = "webkit_web_context_set_automation_allowed";

test("the release program does not link the automation hooks; the test build does", async (t) => {
  assert.ok(!(await readFile(binaries.release)).includes(ALLOW_AUTOMATION), binaries.release);
  if (!binaries.automation) return t.skip("no test build in this build tree");
  assert.ok((await readFile(binaries.automation)).includes(ALLOW_AUTOMATION), binaries.automation);
});

test("a WebDriver session against the release program is not created", async () => {
  const sandbox = await makeSandbox();
  const session = await Session.startDriver({ sandbox });
  try {
    const attempt = session.connect({ binary: binaries.release, ms: 20_000 });
    attempt.catch(() => {});
    // The driver did start the program: its window is up while the driver
    // waits for an automation session that the program never offers.
    assert.equal(await windowName(await session.window()), "Tovrel Halvet");
    await assert.rejects(attempt, /a WebDriver session: nothing within 20 s/);
    assert.equal((await session.status()).message, "No sessions");
  } finally {
    await session.stop();
    await sandbox.remove();
  }
});
