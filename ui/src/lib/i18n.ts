// The interface's texts: the translation store `t`, derived from the
// language store `locale` (stores.ts), and the two operations that apply and
// store a language.
import { derived, get } from "svelte/store";
import { getConfig, saveConfig } from "./config";
import { dictionary } from "./dictionary";
import { locale } from "./stores";

export type TranslateParams = Record<string, unknown>;
export type Translate = (key: string, params?: TranslateParams) => string;

const placeholder = /\{(\w+)\}/g;

// The text under `key` ("group.name") in `language`, placeholders filled in
// one pass (an inserted value is never scanned again); the key itself when
// there is no such text.
export function translate(language: string, key: string, params?: TranslateParams): string {
  let node: unknown = (dictionary as Record<string, unknown>)[language];
  for (const step of key.split(".")) {
    if (node === null || typeof node !== "object" || !Object.hasOwn(node, step)) return key;
    node = (node as Record<string, unknown>)[step];
  }
  if (typeof node !== "string") return key;
  if (!params) return node;
  return node.replace(placeholder, (whole, name: string) => {
    const value = Object.hasOwn(params, name) ? params[name] : undefined;
    return value === undefined || value === null ? whole : String(value);
  });
}

export const t = derived(locale, (language): Translate => (key, params) => translate(language, key, params));

// Shows `code` at once and stores it; the save is not waited for.
export function setLocale(code: string): void {
  locale.set(code);
  const config = getConfig();
  config.settings.locale = code;
  saveConfig(config).catch(() => {});
}

// Applies the stored language, when it is one of ours; never throws.
export function initLocale(): void {
  try {
    const stored = getConfig().settings.locale;
    if (stored === "ru" || stored === "en") locale.set(stored);
  } catch (error) {
    console.warn("initLocale: config not loaded yet", error);
  }
}

// The current translation, for texts built outside the screens (dialogs,
// the tray menu), which keep the language of the moment they were built.
export function tNow(key: string, params?: TranslateParams): string {
  return get(t)(key, params);
}
