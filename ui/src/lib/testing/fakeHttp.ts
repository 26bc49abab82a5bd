// Answers the HTTP facility's commands of a fake bridge from a table of
// addresses: each answer is {status, statusText, headers, body} (the body in
// one part, or a list of parts, one a read) or a plain text that the
// facility rejects with. Addresses not in the table answer 404.
import { expect } from "vitest";

import type { FakeBridge } from "./fakeBridge";

export interface FakeResponse {
  status?: number;
  statusText?: string;
  headers?: Record<string, string>;
  body?: string | string[];
}

const encode = (text: string) => new TextEncoder().encode(text);

export function serveHttp(shell: FakeBridge, routes: Record<string, FakeResponse | string>): void {
  const requests = new Map<number, string>();
  const bodies = new Map<number, Uint8Array[]>();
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
    const parts = Array.isArray(answer.body) ? answer.body : [answer.body ?? ""];
    bodies.set(body, parts.map(encode));
    const { status = 200, statusText = "OK", headers = {} } = answer;
    return { status, statusText, headers: Object.entries(headers), url, rid: body };
  });
  shell.on("plugin:http|fetch_read_body", ({ rid }: { rid: number }) => {
    const parts = bodies.get(rid);
    if (!parts) throw `bad resource id ${rid}`;
    const bytes = parts.shift() ?? new Uint8Array();
    const reply = new Uint8Array(bytes.length + 1);
    reply.set(bytes);
    reply[bytes.length] = parts.length === 0 ? 1 : 0; // whether the body ended with this part
    if (parts.length === 0) bodies.delete(rid); // gone once its end went out, as in the shell
    return reply.buffer;
  });
  shell.on("plugin:http|fetch_cancel_body", ({ rid }: { rid: number }) => {
    bodies.delete(rid);
    return null;
  });
}

// Expects `load` to fail with `failure`: the facility's plain text itself, or
// an error matching an Error, an error class or a pattern.
export async function expectFailure(load: Promise<unknown>, failure: unknown): Promise<void> {
  if (typeof failure === "string") await expect(load).rejects.toBe(failure);
  else await expect(load).rejects.toThrow(failure as Error);
}
