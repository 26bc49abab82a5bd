// The fake bridge's path join answers the cases shared with the launcher's
// path facility and the bridge script.
import { describe, expect, it } from "vitest";
import table from "../../../../tests/shared/path_join_cases.json";
import { installFakeBridge } from "./fakeBridge";

describe("fake bridge path join", () => {
  it("answers every shared case as the launcher does", async () => {
    const shell = installFakeBridge().useFakeFiles();
    const bridge = shell.asBridge();
    for (const { args, joined, refused } of table.cases as { args: unknown; joined?: string; refused?: boolean }[]) {
      const answer = bridge.invoke("plugin:path|join", args);
      if (refused) await expect(answer, JSON.stringify(args)).rejects.toMatch(/^invalid args `paths`/);
      else await expect(answer, JSON.stringify(args)).resolves.toBe(joined);
    }
  });
});
