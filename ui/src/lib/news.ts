// The publisher's news, fetched anew each time the Home screen opens. Its
// values are shown as plain text only; `newsText` turns whatever the file
// holds into something a text node can show.

import { get } from "svelte/store";

import { fetch } from "./bindings/http";
import { locale } from "./stores";
import { publisherBase } from "./site";

export type NewsItem = Record<string, unknown>;

/**
 * The news list. Two shapes are accepted: {"news": [...]} and a bare array.
 * A body of any other shape counts as no news; items that are not objects
 * are left out.
 */
export async function loadNews(): Promise<NewsItem[]> {
  try {
    const response = await fetch(`${publisherBase()}/news.json`);
    if (!response.ok) {
      await response.cancel().catch(() => {}); // the shell keeps an unread body
      throw new Error(`Ошибка загрузки новостей: ${response.status}`);
    }
    const body: unknown = JSON.parse(await response.text());
    const list = Array.isArray(body)
      ? body
      : typeof body === "object" && body !== null && Array.isArray((body as { news?: unknown }).news)
        ? (body as { news: unknown[] }).news
        : [];
    return list.filter((item): item is NewsItem => typeof item === "object" && item !== null && !Array.isArray(item));
  } catch (error) {
    console.error("Ошибка при загрузке новостей:", error);
    throw error;
  }
}

/** A news value as text: strings and numbers as they are, anything else nothing. */
export function newsText(value: unknown): string {
  if (typeof value === "string") return value;
  if (typeof value === "number" && Number.isFinite(value)) return String(value);
  return "";
}

/**
 * The publication date in the long form of the language ("20 мая 2025 г.",
 * "May 20, 2025"), in the local time zone. `created_at` is an ISO 8601 text
 * (a date alone is midnight UTC) or milliseconds since the epoch; anything
 * that does not read as a point in time gives the empty text.
 */
export function formatNewsDate(createdAt: unknown, language: string = get(locale)): string {
  if (typeof createdAt !== "string" && typeof createdAt !== "number") return "";
  if (typeof createdAt === "string" && createdAt.trim() === "") return "";
  const date = new Date(createdAt);
  if (Number.isNaN(date.getTime())) return "";
  return date.toLocaleDateString(language === "ru" ? "ru-RU" : "en-US", {
    day: "numeric",
    month: "long",
    year: "numeric",
  });
}
