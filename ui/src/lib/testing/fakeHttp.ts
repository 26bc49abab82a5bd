// Answers the HTTP facility's commands of a fake bridge from a table of
// addresses: each answer is {status, statusText, body} (the body in one
// part) or a plain text that the facility rejects with. Addresses not in the
// table answer 404.
import { expect } from "vitest";

import type { FakeBridge } from "./fakeBridge";

export interface FakeResponse {
  status?: number;
  statusText?: string;
  body?: string;
}

export function serveHttp(shell: FakeBridge, routes: Record<string, FakeResponse | string>): void {
  const requests = new Map<number, string>();
  const bodies = new Map<number, Uint8Array>();
  let next = 100;
  shell.on("plugin:http|fetch", ({ clientConfig }: { clientConfig: { url: string } }) => {
    const rid = next++;
    requests.set(rid, clientConfig.url);
    return rid;
  });
  shell.on("plugin:http|fetch_send", ({ rid }: { rid: number }) => {
    const url = requests.get(rid)!;
    const answer = Object.hasOwn(routes, url) ? routes[url] : { status: 404, statusText: "Not Found", body: "" };
    if (typeof answer === "string") throw answer;
    const body = rid + 1000;
    bodies.set(body, new TextEncoder().encode(answer.body ?? ""));
    return { status: answer.status ?? 200, statusText: answer.statusText ?? "OK", headers: [], url, rid: body };
  });
  shell.on("plugin:http|fetch_read_body", ({ rid }: { rid: number }) => {
    const bytes = bodies.get(rid) ?? new Uint8Array();
    const part = new Uint8Array(bytes.length + 1);
    part.set(bytes);
    part[bytes.length] = 1; // the whole body in one part, the last
    bodies.set(rid, new Uint8Array());
    return part.buffer;
  });
  shell.on("plugin:http|fetch_cancel_body", () => null);
}

// Expects `load` to fail with `failure`: the facility's plain text itself, or
// an error matching an Error, an error class or a pattern.
export async function expectFailure(load: Promise<unknown>, failure: unknown): Promise<void> {
  if (typeof failure === "string") await expect(load).rejects.toBe(failure);
  else await expect(load).rejects.toThrow(failure as Error);
}
