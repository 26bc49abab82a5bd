// "updater": the launcher's own update, checked against the publisher's
// update endpoints and verified against the configured key by the shell.
import { createChannel, invoke, type Rid } from "./core";

export interface Update {
  rid: Rid;
  available: boolean;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
  rawJson: Record<string, unknown>;
}

export interface CheckOptions {
  allowDowngrades?: boolean;
}

// The offered update, or null when nothing is offered. `allowDowngrades`
// is sent only when given.
export function check(options: CheckOptions = {}): Promise<Update | null> {
  const args: Record<string, unknown> = {};
  if (options.allowDowngrades !== undefined) args.allowDowngrades = options.allowDowngrades;
  return invoke<Update | null>("plugin:updater|check", args);
}

// Download progress: {event: "Started", data: {contentLength}},
// {event: "Progress", data: {chunkLength}}, {event: "Finished"}.
export type DownloadEvent =
  | { event: "Started"; data: { contentLength: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

// Resolves once the package is downloaded, verified and installed.
export function downloadAndInstall(update: Update, onEvent: (event: DownloadEvent) => void = () => {}): Promise<void> {
  return invoke<void>("plugin:updater|download_and_install", { onEvent: createChannel(onEvent), rid: update.rid });
}
