import { afterEach, beforeAll, beforeEach, describe, expect, test, vi } from "vitest";

import { BodyTooLarge, WHOLE_BODY_LIMIT } from "./bindings/http";
import { formatNewsDate, loadNews, newsText } from "./news";
import { installFakeBridge, type FakeBridge } from "./testing/fakeBridge";
import { expectFailure, serveHttp } from "./testing/fakeHttp";

const NEWS = "https://halvet.marbryn.games/halvet/news.json";

beforeAll(() => {
  // West of UTC, so that a date alone (midnight UTC) falls on the day before.
  process.env.TZ = "America/New_York";
});

describe("formatNewsDate", () => {
  test.each([
    ["2025-05-20T12:00:00Z", "ru", "20 мая 2025 г."],
    ["2025-05-20T12:00:00Z", "en", "May 20, 2025"],
    ["2025-05-20", "en", "May 19, 2025"],
    ["2025-04-02T18:30:00", "ru", "2 апреля 2025 г."],
    [1735689600000, "en", "December 31, 2024"],
    [1735689600000, "de", "December 31, 2024"],
    ["not a date", "en", ""],
    ["", "en", ""],
    [null, "en", ""],
    [{ at: 1 }, "en", ""],
  ])("%j in %s gives %j", (createdAt, language, expected) => {
    expect(formatNewsDate(createdAt, language)).toBe(expected);
  });
});

describe("loadNews", () => {
  let shell: FakeBridge;
  let consoleError: ReturnType<typeof vi.spyOn>;
  const items = [{ id: 1, title: "One" }, { id: "two", title: "Two", image: "https://site/a.png" }];

  beforeEach(() => {
    shell = installFakeBridge();
    consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
  });
  afterEach(() => consoleError.mockRestore());

  test.each([
    ["an object with a news array", { news: items }, items],
    ["a bare array", items, items],
    ["an object without a news array", { items }, []],
    ["a list with entries that are no items", [null, "text", 3, [1], ...items], items],
  ])("%s", async (_, body, expected) => {
    serveHttp(shell, { [NEWS]: { body: JSON.stringify(body) } });
    expect(await loadNews()).toEqual(expected);
    expect(shell.commands()).toEqual(["plugin:http|fetch", "plugin:http|fetch_send", "plugin:http|fetch_read_body"]);
  });

  test.each([
    ["a status of 404", { status: 404, statusText: "Not Found" }, new Error("Ошибка загрузки новостей: 404")],
    ["a body that is not JSON", { body: "<html>" }, SyntaxError],
    ["a body over the size cap", { body: ["[", " ".repeat(WHOLE_BODY_LIMIT), "]"] }, new BodyTooLarge()],
    ["no connection", "error sending request", "error sending request"],
  ])("%s fails and is logged", async (_, answer, failure) => {
    serveHttp(shell, { [NEWS]: answer });
    await expectFailure(loadNews(), failure);
    expect(consoleError).toHaveBeenCalledWith("Ошибка при загрузке новостей:", expect.anything());
  });

  test.each([
    ["text", "text"],
    [42, "42"],
    [{ ru: "no" }, ""],
    [null, ""],
    [Number.NaN, ""],
  ])("newsText of %j is %j", (value, text) => {
    expect(newsText(value)).toBe(text);
  });
});
