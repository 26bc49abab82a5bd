import { beforeEach, describe, expect, test } from "vitest";

import { FakeBridge, installFakeBridge } from "../testing/fakeBridge";
import { spawn, type ProcessEvent } from "./shell";

describe("a started program's channel", () => {
  let shell: FakeBridge;
  let events: ProcessEvent[];

  beforeEach(() => {
    shell = installFakeBridge();
    events = [];
  });

  const channelOf = () => FakeBridge.channelId((shell.callsOf("plugin:shell|spawn")[0].args as { onEvent: unknown }).onEvent);

  test("carries every message up to the end, then is let go", async () => {
    shell.on("plugin:shell|spawn", 4242);
    expect(await spawn("run-unix", ["-c", "true"], (event) => events.push(event))).toBe(4242);
    const id = channelOf();
    const sent: ProcessEvent[] = [
      { event: "Stdout", payload: "started" },
      { event: "Error", payload: "the output could not be read" },
      { event: "Terminated", payload: { code: 0, signal: null } },
    ];
    for (const event of sent.slice(0, 2)) shell.dispatch(id, event);
    expect(shell.holds(id)).toBe(true);
    shell.dispatch(id, sent[2]);
    expect(events).toEqual(sent);
    expect(shell.holds(id)).toBe(false);
  });

  test("is let go at once when the program cannot start", async () => {
    shell.fail("plugin:shell|spawn", "program not allowed on the configured shell scope: run-unix");
    await expect(spawn("run-unix", [])).rejects.toBe("program not allowed on the configured shell scope: run-unix");
    expect(shell.holds(channelOf())).toBe(false);
  });
});
