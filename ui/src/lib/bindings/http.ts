// "http": requests made by the shell within the access table's URL scope.
// The body is pulled part by part and never held whole unless asked for
// (text, json, bytes), so a large download streams through `chunks`.
import { invoke, type Rid } from "./core";

// The most a body read whole may hold. What the interface reads whole is a
// small document (news, catalogue); a larger answer is a mistake or a
// redirect to something else, which must not take the page's memory with it.
export const WHOLE_BODY_LIMIT = 4 << 20;

export class BodyTooLarge extends Error {
  constructor() {
    super(`the response is larger than ${WHOLE_BODY_LIMIT >> 20} MiB`);
    this.name = "BodyTooLarge";
  }
}

export interface RequestInit {
  method?: string;
  headers?: Record<string, string>;
  body?: string | Uint8Array | ArrayBuffer;
  connectTimeout?: number;
  maxRedirections?: number;
}

export interface HttpResponse {
  status: number;
  statusText: string;
  ok: boolean;
  url: string;
  headers: [string, string][];
  header(name: string): string | null;
  // Parts of the body in arrival order; ends when the body ends.
  chunks(): AsyncGenerator<Uint8Array>;
  // The whole body, at most WHOLE_BODY_LIMIT bytes; a larger one is dropped
  // and the read fails with BodyTooLarge.
  bytes(): Promise<Uint8Array>;
  text(): Promise<string>;
  json<T = unknown>(): Promise<T>;
  // Drops a body that will not be read.
  cancel(): Promise<void>;
}

interface Head {
  status: number;
  statusText: string;
  headers: [string, string][];
  url: string;
  rid: Rid;
}

export async function fetch(url: string, init: RequestInit = {}): Promise<HttpResponse> {
  const clientConfig: Record<string, unknown> = { url, method: init.method ?? "GET" };
  if (init.headers) clientConfig.headers = Object.entries(init.headers);
  if (init.connectTimeout !== undefined) clientConfig.connectTimeout = init.connectTimeout;
  if (init.maxRedirections !== undefined) clientConfig.maxRedirections = init.maxRedirections;
  let rid: Rid;
  if (init.body === undefined || typeof init.body === "string") {
    if (typeof init.body === "string") clientConfig.data = init.body;
    rid = await invoke<Rid>("plugin:http|fetch", { clientConfig });
  } else {
    rid = await invoke<Rid>("plugin:http|fetch", init.body, {
      headers: { clientConfig: encodeURIComponent(JSON.stringify(clientConfig)) },
    });
  }
  const head = await invoke<Head>("plugin:http|fetch_send", { rid });
  return response(head);
}

function response(head: Head): HttpResponse {
  let finished = false;
  function header(name: string): string | null {
    const wanted = name.toLowerCase();
    const found = head.headers.find(([key]) => key.toLowerCase() === wanted);
    return found ? found[1] : null;
  }
  async function* chunks(): AsyncGenerator<Uint8Array> {
    while (!finished) {
      const reply = new Uint8Array(await invoke<ArrayBuffer>("plugin:http|fetch_read_body", { rid: head.rid }));
      // The last byte says whether the body ended with this part.
      finished = reply.length === 0 || reply[reply.length - 1] === 1;
      const part = reply.subarray(0, Math.max(0, reply.length - 1));
      if (part.length) yield part;
    }
  }
  async function tooLarge(): Promise<never> {
    await cancel().catch(() => {}); // the size is the failure worth telling
    throw new BodyTooLarge();
  }
  async function bytes(): Promise<Uint8Array> {
    const declared = declaredLength(header("content-length"));
    if (declared !== undefined && declared > WHOLE_BODY_LIMIT) return tooLarge();
    // A body without a length, or with a false one, is counted as it comes.
    const parts: Uint8Array[] = [];
    let size = 0;
    for await (const part of chunks()) {
      size += part.length;
      if (size > WHOLE_BODY_LIMIT) {
        parts.length = 0; // let go of them while the cancel travels
        return tooLarge();
      }
      parts.push(part);
    }
    const whole = new Uint8Array(size);
    let at = 0;
    for (const part of parts) {
      whole.set(part, at);
      at += part.length;
    }
    return whole;
  }
  async function cancel(): Promise<void> {
    if (finished) return;
    finished = true;
    await invoke("plugin:http|fetch_cancel_body", { rid: head.rid });
  }
  const text = async () => new TextDecoder().decode(await bytes());
  return {
    status: head.status,
    statusText: head.statusText,
    ok: head.status >= 200 && head.status < 300,
    url: head.url,
    headers: head.headers,
    header,
    chunks,
    bytes,
    text,
    json: async <T>() => JSON.parse(await text()) as T,
    cancel,
  };
}

// A Content-Length that is one plain count; anything else says nothing.
function declaredLength(value: string | null): number | undefined {
  const count = value?.trim();
  return count && /^\d+$/.test(count) ? Number(count) : undefined;
}
