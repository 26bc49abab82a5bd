// "shell": the scoped programs of the access table, run or started by name.
import { createChannel, invoke, unregisterCallback } from "./core";

export interface SpawnOptions {
  cwd?: string;
  env?: Record<string, string>;
}

export interface ExecuteOutput {
  code: number | null;
  signal: number | null;
  stdout: string;
  stderr: string;
}

export type ProcessEvent =
  | { event: "Stdout" | "Stderr"; payload: string }
  | { event: "Error"; payload: string }
  | { event: "Terminated"; payload: { code: number | null; signal: number | null } };

function launchArgs(program: string, args: string[], options?: SpawnOptions) {
  const call: Record<string, unknown> = { program, args };
  if (options) call.options = options;
  return call;
}

// Runs a program to its end and answers its exit and output.
export function execute(program: string, args: string[] = [], options?: SpawnOptions): Promise<ExecuteOutput> {
  return invoke<ExecuteOutput>("plugin:shell|execute", launchArgs(program, args, options));
}

// Starts a program and answers its process id; its output lines and its end
// arrive through `onEvent`.
export async function spawn(
  program: string,
  args: string[] = [],
  onEvent: (event: ProcessEvent) => void = () => {},
  options?: SpawnOptions,
): Promise<number> {
  // The bridge holds a channel until the page lets it go. "Terminated" is
  // always a program's last message (the launcher sends it, with a null
  // status, even when it could not learn how the program ended), and a
  // start that failed sends none, so either ends the channel; otherwise
  // every game started would stay in the page for as long as it lives.
  const channel = createChannel<ProcessEvent>((event) => {
    if (event?.event === "Terminated") unregisterCallback(channel.id);
    onEvent(event);
  });
  try {
    return await invoke<number>("plugin:shell|spawn", { ...launchArgs(program, args, options), onEvent: channel });
  } catch (error) {
    unregisterCallback(channel.id);
    throw error;
  }
}
