import { beforeAll, describe, expect, test } from "vitest";

import { formatNewsDate } from "./news";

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
