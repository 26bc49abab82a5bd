// JSON nested far past any real use against the real launcher: from a
// hostile page script, refused with a plain text, and the launcher goes on
// answering; in the settings file, taken as a corrupted file.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { test } from "node:test";

import { Session, makeSandbox, until, writeConfig } from "./launcher.mjs";
import { ScreenDriver } from "./screens.mjs";

// A launcher of the test build in a sandbox of its own, its page reached,
// for `body`; launchers run one after another, as a second one would hand
// over to the first.
async function withLauncher(prepare, body) {
  const sandbox = await makeSandbox();
  let session;
  try {
    await prepare(sandbox);
    session = await Session.open({ sandbox });
    await session.reachPage();
    await body(session, sandbox);
  } finally {
    await session?.stop();
    await sandbox.remove();
  }
}

test("arguments and a header value nested 400,000 levels deep are refused, and the launcher answers", async () => {
  await withLauncher(
    async () => {},
    async (session) => {
      const outcome = await session.inPage(async () => {
        const levels = 400_000;
        const deep = "[".repeat(levels) + "]".repeat(levels);
        // The engine's own JSON writer may give up on a value this deep; a
        // hostile script writes the text itself, as here.
        const stringify = JSON.stringify;
        JSON.stringify = (value, ...rest) => {
          const text = stringify(value, ...rest);
          return value && value.nested === "deep" ? text.replace('"deep"', deep) : text;
        };
        const settled = (call) =>
          call.then(
            (value) => ["ok", value],
            (error) => ["err", String(error)],
          );
        try {
          return {
            args: await settled(window.__HALVET__.invoke("plugin:app|version", { nested: "deep" })),
            header: await settled(window.__HALVET__.invoke("plugin:app|version", {}, { headers: { nested: "deep" } })),
          };
        } finally {
          JSON.stringify = stringify;
        }
      });
      assert.deepEqual(outcome, {
        args: ["err", "the command's arguments are nested deeper than 512 levels"],
        header: ["err", "the call's headers are nested deeper than 512 levels"],
      });
      assert.equal(await session.invoke("plugin:app|version"), "2.0.2");
    },
  );
});

// The engine reads a settings file nested 300,000 levels deep but cannot
// write it back, so every later save would fail; the page bounds the file
// at 512 levels, as the launcher bounds all JSON. Past that it is taken as
// corrupted: shown in Russian with the version and left as it was.
test("a config.json nested 600 or 300,000 levels deep is taken as corrupted and left as it was", async () => {
  for (const levels of [600, 300_000]) {
    const text = `{"settings":{"locale":"en"},"lastGame":${"[".repeat(levels)}${"]".repeat(levels)},"installedGames":{}}`;
    await withLauncher(
      (sandbox) => writeConfig(sandbox, text),
      async (session, sandbox) => {
        const shown = () =>
          session.execute(
            `return {
               version: document.querySelector("header .logo-section .version")?.textContent ?? null,
               tabs: [...document.querySelectorAll(".tabs-container .tabs a.tab")].map((a) => a.textContent),
             }`,
          );
        const frame = await until(`the version shown (${levels} levels)`, 60_000, async () => {
          const now = await shown();
          return now.version === "2.0.2" ? now : undefined;
        });
        assert.deepEqual(frame.tabs, ["Главная", "Проекты", "Настройки"], `${levels} levels`);
        assert.equal(await readFile(path.join(sandbox.appDataDir, "config.json"), "utf8"), text);
        assert.equal(await session.invoke("plugin:app|version"), "2.0.2");
        if (levels === 300_000) await new ScreenDriver(session).screenshot("home-settings-file-nested-too-deep");
      },
    );
  }
});
