// "shell": the scoped programs of the access table, run or started by name.
import { createChannel, invoke } from "./core";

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
export function spawn(
  program: string,
  args: string[] = [],
  onEvent: (event: ProcessEvent) => void = () => {},
  options?: SpawnOptions,
): Promise<number> {
  return invoke<number>("plugin:shell|spawn", { ...launchArgs(program, args, options), onEvent: createChannel(onEvent) });
}
