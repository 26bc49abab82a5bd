// "process": ending the launcher, or starting it anew.
import { invoke } from "./core";

// Starts the launcher now installed and ends this one; when it succeeds the
// page never sees the answer.
export function relaunch(): Promise<void> {
  return invoke<void>("plugin:process|restart");
}

export function exit(code = 0): Promise<void> {
  return invoke<void>("plugin:process|exit", { code });
}
