// "dialog": native message boxes, modal to the window. The text is shown
// as it is, never read as markup.
import { invoke } from "./core";

export type DialogKind = "info" | "warning" | "error";

export interface MessageOptions {
  title?: string;
  kind?: DialogKind;
}

function call(message: string, options: MessageOptions, buttons: string): Promise<string> {
  const args: Record<string, unknown> = { message, buttons };
  if (options.title !== undefined) args.title = options.title;
  if (options.kind !== undefined) args.kind = options.kind;
  return invoke<string>("plugin:dialog|message", args);
}

// A message with one OK button; resolves once it is dismissed.
export async function message(text: string, options: MessageOptions = {}): Promise<void> {
  await call(text, options, "Ok");
}

// A question with Yes and No; only "Yes" counts as acceptance.
export async function ask(text: string, options: MessageOptions = {}): Promise<boolean> {
  return (await call(text, options, "YesNo")) === "Yes";
}
