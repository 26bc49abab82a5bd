import { beforeEach, describe, expect, test } from "vitest";

import { installFakeBridge, type FakeBridge } from "../testing/fakeBridge";
import { serveHttp, type FakeResponse } from "../testing/fakeHttp";
import { BodyTooLarge, fetch, WHOLE_BODY_LIMIT } from "./http";

const URL = "https://halvet.marbryn.games/halvet/news.json";
const MiB = 1 << 20;
const filler = (size: number) => "x".repeat(size);
const length = (size: number) => ({ "Content-Length": String(size) });

describe("a body read whole", () => {
  let shell: FakeBridge;

  beforeEach(() => {
    shell = installFakeBridge();
  });

  const read = async (answer: FakeResponse) => {
    serveHttp(shell, { [URL]: answer });
    return (await fetch(URL)).text();
  };
  const count = (command: string) => shell.callsOf(`plugin:http|${command}`).length;

  test.each([
    ["with its length", { headers: length(WHOLE_BODY_LIMIT), body: [filler(3 * MiB), filler(MiB)] }, 2],
    ["without a length", { body: [filler(MiB), filler(WHOLE_BODY_LIMIT - MiB)] }, 2],
    ["in one part", { body: filler(WHOLE_BODY_LIMIT) }, 1],
  ])("exactly at the cap loads, %s", async (_, answer, reads) => {
    expect((await read(answer)).length).toBe(WHOLE_BODY_LIMIT);
    expect([count("fetch_read_body"), count("fetch_cancel_body")]).toEqual([reads, 0]);
  });

  test.each([
    // Refused on its head: nothing of the body is asked for.
    ["a length over the cap", { headers: length(WHOLE_BODY_LIMIT + 1), body: ["{}"] }, 0, 1],
    ["a length of a whole build", { headers: length(1 << 30), body: [filler(MiB), filler(MiB)] }, 0, 1],
    // Counted as it comes: the read stops at the part that passes the cap.
    ["no length, still streaming", { body: [filler(3 * MiB), filler(MiB), "x", "never read", "}"] }, 3, 1],
    ["a length that understates the body", { headers: length(2), body: [filler(WHOLE_BODY_LIMIT), "{}", "}"] }, 2, 1],
    [
      "a length that is no count",
      { headers: { "Content-Length": "4194304, 1" }, body: [filler(WHOLE_BODY_LIMIT), "xy", "}"] },
      2,
      1,
    ],
    // A body that ended with that part is gone already; there is nothing to cancel.
    ["the last part passing the cap", { body: [filler(WHOLE_BODY_LIMIT - 1), "xy"] }, 2, 0],
  ])("%s fails, its parts dropped and the body cancelled", async (_, answer, reads, cancels) => {
    const failure = read(answer);
    await expect(failure).rejects.toThrow(BodyTooLarge);
    await expect(failure).rejects.toThrow("the response is larger than 4 MiB");
    expect([count("fetch_read_body"), count("fetch_cancel_body")]).toEqual([reads, cancels]);
    // The cancel is the last word on the body: no read follows it.
    if (cancels) expect(shell.commands().at(-1)).toBe("plugin:http|fetch_cancel_body");
  });

  test("json and bytes read within the same cap", async () => {
    const answer = { headers: length(WHOLE_BODY_LIMIT + 1), body: "{}" };
    serveHttp(shell, { [URL]: answer });
    await expect((await fetch(URL)).json()).rejects.toThrow(BodyTooLarge);
    await expect((await fetch(URL)).bytes()).rejects.toThrow(BodyTooLarge);
    expect(count("fetch_read_body")).toBe(0);
  });
});
