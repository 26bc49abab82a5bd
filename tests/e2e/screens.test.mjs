// The Home, Projects and Settings screens in the real window against the
// publisher stand-in: what they show of the catalogue, the news and the
// settings file, their loading and failure states, the update check with its
// dialogs answered for real, and the settings saved across a restart.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, test } from "node:test";

import webdriver from "selenium-webdriver";

import {
  Session,
  makeSandbox,
  readConfig,
  recordedDialogs,
  startStandIn,
  writeConfig,
} from "./launcher.mjs";
import { ScreenDriver, baseConfig, installedRecord } from "./screens.mjs";

const { By } = webdriver;

let sandbox;
let standIn;
let session;
let screen;

async function openLauncher(config) {
  await writeConfig(sandbox, config);
  session = await Session.open({ sandbox });
  await session.reachPage();
  screen = new ScreenDriver(session);
}

before(async () => {
  sandbox = await makeSandbox();
  standIn = await startStandIn();
  await openLauncher(baseConfig());
});

after(async () => {
  await session?.stop();
  await standIn?.stop();
  await sandbox?.remove();
});

beforeEach(async () => {
  // Every test starts from the stand-in's defaults, with the launcher's own
  // version offered, so that its update check finds nothing new.
  await standIn.control({ action: "reset" });
  await standIn.control({ action: "update", version: "2.0.2" });
});

describe("Home", () => {
  const cases = [
    { what: "no last game", lastGame: null, installed: {}, expect: { notice: "Вы ещё не запускали игры" } },
    {
      what: "a last game that is installed",
      lastGame: "ember-trail",
      installed: { "ember-trail": installedRecord("ember-trail", "1.0.0") },
      expect: { title: "Тлеющая тропа", version: "Версия: 1.0.0", launch: "Запустить" },
    },
    {
      what: "a last game that is no longer installed",
      lastGame: "glass-harbor",
      installed: {},
      expect: { notice: "Последняя игра (Стеклянная гавань) больше не установлена. К проектам", link: "/projects" },
    },
    {
      what: "a last game the catalogue no longer has",
      lastGame: "gone-away",
      installed: { "gone-away": installedRecord("gone-away", "1.0") },
      expect: { notice: "Вы ещё не запускали игры" },
    },
  ];

  for (const { what, lastGame, installed, expect } of cases) {
    test(what, async () => {
      await screen.reloadWith(sandbox, { ...baseConfig(), lastGame, installedGames: installed });
      await screen.open("/");
      await screen.waitGone(".last-game-section .loading");
      if (expect.notice) {
        assert.equal(await screen.text(".no-last-game"), expect.notice);
        const links = await screen.all(".no-last-game a.btn-secondary");
        assert.equal(links.length, expect.link ? 1 : 0);
        if (expect.link) assert.match(await links[0].getAttribute("href"), /\/projects$/);
      } else {
        assert.equal(await screen.text(".last-game-card .game-title"), expect.title);
        assert.equal(await screen.text(".last-game-card .game-meta span"), expect.version);
        assert.equal(await screen.text(".last-game-card button.btn-primary"), expect.launch);
        assert.match(await screen.attribute(".last-game-card img.game-icon", "src"), /ember-trail-icon\.png$/);
      }
    });
  }

  test("the news in both accepted shapes, with and without pictures, dated in both languages", async () => {
    const { news } = await standIn.json("/halvet/news.json");
    const expected = [
      { title: news[0].title, image: true, date: { ru: "20 мая 2025 г.", en: "May 20, 2025" } },
      { title: news[1].title, image: true, date: { ru: "2 апреля 2025 г.", en: "April 2, 2025" } },
      { title: news[2].title, image: false, date: { ru: "1 января 2025 г.", en: "January 1, 2025" } },
    ];
    await screen.reloadWith(sandbox, baseConfig());
    for (const shape of ["object", "array"]) {
      if (shape === "array") await standIn.put("/halvet/news.json", news);
      for (const language of ["ru", "en"]) {
        await screen.setLanguage(language);
        await screen.open("/projects");
        await screen.open("/");
        await screen.waitFor(".news-list");
        const items = await screen.all(".news-item");
        assert.equal(items.length, 3, shape);
        for (const [i, item] of items.entries()) {
          assert.equal(await item.findElement(By.css(".news-title")).getText(), expected[i].title);
          assert.equal((await item.findElements(By.css("img.news-image"))).length, expected[i].image ? 1 : 0);
          assert.equal(await item.findElement(By.css(".news-date")).getText(), expected[i].date[language]);
        }
        // The picture comes before the text, and the text keeps its line breaks.
        assert.equal(await screen.execute('return document.querySelector(".news-item").firstElementChild.className'), "news-image");
        assert.equal(await screen.execute('return document.querySelector(".news-text").textContent'), news[0].content);
      }
    }
    await screen.setLanguage("ru");
  });

  test("catalogue and news values are shown as text, never as markup", async () => {
    const markup = '<img src="x" onerror="document.body.dataset.hacked=1"><b>bold</b>';
    const catalogue = await standIn.json("/halvet/projects.json");
    catalogue.games[0].name = { ru: markup, en: markup };
    await standIn.put("/halvet/projects.json", catalogue);
    await standIn.put("/halvet/news.json", [{ id: 1, title: markup, content: markup, created_at: "2025-01-02" }]);
    await screen.reloadWith(sandbox, {
      ...baseConfig(),
      lastGame: "ember-trail",
      installedGames: { "ember-trail": installedRecord("ember-trail", "1.1.0") },
    });
    await screen.open("/");
    await screen.waitFor(".news-list");
    assert.equal(await screen.text(".last-game-card .game-title"), markup);
    assert.equal(await screen.text(".news-title"), markup);
    await screen.open("/projects");
    await screen.waitFor(".game-card");
    assert.equal(await screen.text(".game-card .game-title"), markup);
    assert.equal((await screen.all("main b, main img[src='x']")).length, 0);
    assert.equal(await screen.execute("return document.body.dataset.hacked ?? null"), null);
  });

  const newsFaults = [
    { what: "a status of 404", fault: { status: 404 } },
    { what: "a body that is not JSON", fault: { body: "{ news: [" } },
  ];
  for (const { what, fault } of newsFaults) {
    test(`news failing with ${what} shows the loading text as its error`, async () => {
      await standIn.fault("/halvet/news.json", fault);
      await screen.open("/projects");
      await screen.open("/");
      assert.equal(await screen.textOf(await screen.waitFor(".error-news")), "Загрузка новостей...");
    });
  }

  test("an empty news list", async () => {
    await standIn.put("/halvet/news.json", { news: [] });
    await screen.open("/projects");
    await screen.open("/");
    assert.equal(await screen.textOf(await screen.waitFor(".no-news")), "Новостей пока нет");
  });

  test("with the catalogue failing, both parts stay loading and the news is never asked for", async () => {
    await standIn.fault("/halvet/projects.json", { status: 500 });
    await screen.open("/projects");
    await screen.waitFor(".error");
    const before = (await standIn.control({ action: "requests" })).requests.length;
    await screen.open("/");
    await screen.waitUntil("the catalogue request", async () => {
      const { requests } = await standIn.control({ action: "requests" });
      return requests.slice(before).some((r) => r.path === "/halvet/projects.json");
    });
    await new Promise((resolve) => setTimeout(resolve, 1000));
    assert.equal(await screen.text(".last-game-section .loading"), "Загрузка...");
    assert.equal(await screen.text(".loading-news"), "Загрузка новостей...");
    const { requests } = await standIn.control({ action: "requests" });
    assert.deepEqual(requests.slice(before).filter((r) => r.path === "/halvet/news.json"), []);
  });
});

describe("Projects", () => {
  // The Projects screen opened anew with these settings, its cards shown.
  async function openProjects(config) {
    await screen.reloadWith(sandbox, config);
    await screen.open("/projects");
    await screen.waitFor(".game-card");
  }

  // The first game due, Paper Kite, handed to its Project screen, which
  // carries the update out: the newest version of the game's own channel.
  async function handedOver() {
    await screen.waitUntil("the update hand-over", async () => (await screen.location()) === "/project/paper-kite?action=update");
    await screen.waitUntil(
      "the update installed",
      async () => (await readConfig(sandbox)).installedGames["paper-kite"]?.version === "0.4.0-rc1",
      120_000,
    );
    await screen.waitGone(".install-overlay");
  }

  function installedGames() {
    return {
      "paper-kite": installedRecord("paper-kite", "0.2.0", "beta"),
      "ember-trail": installedRecord("ember-trail", "1.0.0"),
      "glass-harbor": installedRecord("glass-harbor", "1.0.0"),
      "gone-away": installedRecord("gone-away", "0.1"),
    };
  }

  test("groups by lineup, cards only for games with a build here, installed versions and update targets", async () => {
    await openProjects({ ...baseConfig(), installedGames: installedGames() });
    // Every icon shows an image, none a broken one: a game without icon asks
    // for "default-icon.png", which the interface does not have, and shows
    // an empty icon tile instead.
    await screen.waitUntil("the icons", () =>
      screen.execute('return [...document.querySelectorAll(".game-icon")].every((i) => i.complete && i.naturalWidth > 0)'),
    );
    const sections = await screen.execute(`
      return [...document.querySelectorAll("main h2.section-title")].map((title) => ({
        title: title.textContent,
        cards: [...title.nextElementSibling.querySelectorAll(".game-card")].map((card) => ({
          name: card.querySelector(".game-title").textContent,
          meta: [...card.querySelectorAll(".meta-item")].map((item) => item.textContent),
          icon: card.querySelector(".game-icon").getAttribute("src"),
          description: card.querySelector(".game-description").textContent,
        })),
      }));`);
    assert.deepEqual(
      sections.map(({ title, cards }) => [title, cards.map((card) => [card.name, card.meta])]),
      [
        ["Аркады", [["Тлеющая тропа", ["Версия: 1.0.0", "Доступно: 1.1.0"]]]],
        ["Головоломки", [["Стеклянная гавань", ["Версия: 1.0.0"]], ["Pocket Relay", ["Версия: 2.0"]]]],
        // Quiet Meadow has no build for this platform: its heading stays, with no card.
        ["Прочие проекты", []],
        ["Tovrel Labs", [["Бумажный змей", ["Версия: 0.2.0", "Доступно: 0.4.0-rc1"]]]],
      ],
    );
    const kite = sections[3].cards[0];
    assert.ok(!kite.icon.includes("paper-kite"), kite.icon);
    assert.equal(kite.description.length, 103);
    assert.ok(kite.description.endsWith("..."));
    assert.match(sections[0].cards[0].icon, /ember-trail-icon\.png$/);

    await screen.click(".game-card .btn-details");
    await screen.waitUntil("the Project screen", async () => (await screen.location()) === "/project/ember-trail");
  });

  test("the update check with the launcher current and no game due: All games are up to date", async () => {
    await openProjects({
      ...baseConfig(),
      installedGames: { "glass-harbor": installedRecord("glass-harbor", "1.0.0") },
    });
    const seen = await screen.checkUpdates([
      { title: "Info", keys: "alt+o" },
      { title: "Info", keys: "alt+o" },
    ]);
    assert.deepEqual(seen.map((d) => d.message), ["У вас актуальная версия халвета.", "Все игры актуальны."]);
  });

  test("a game update due: one question in registry order, Yes opens the first game with the update action", async () => {
    await openProjects({ ...baseConfig(), installedGames: installedGames() });
    const seen = await screen.checkUpdates([
      { title: "Info", keys: "alt+o" },
      { title: "Обновление игр", keys: "alt+y" },
    ]);
    assert.deepEqual(seen[1], {
      title: "Обновление игр",
      kind: "info",
      message: "Доступны обновления:\nБумажный змей: 0.2.0 → 0.4.0-rc1\nТлеющая тропа: 1.0.0 → 1.1.0\n\nУстановить сейчас?",
    });
    await handedOver();
  });

  test("a game update declined, and with the question turned off none is asked", async () => {
    await openProjects({ ...baseConfig(), installedGames: installedGames() });
    const declined = await screen.checkUpdates([
      { title: "Info", keys: "alt+o" },
      { title: "Обновление игр", keys: "alt+n" },
      { title: "Info", keys: "alt+o" },
    ]);
    assert.equal(declined[2].message, "Обновление игр отменено");
    assert.equal(await screen.location(), "/projects");

    const config = baseConfig();
    config.settings.askForUpdate = false;
    await openProjects({ ...config, installedGames: installedGames() });
    const quiet = await screen.checkUpdates([{ title: "Info", keys: "alt+o" }]);
    await handedOver();
    assert.deepEqual(quiet.map((d) => d.message), ["У вас актуальная версия халвета."]);
  });

  test("a failing catalogue shows the error line, and the update check still answers", async () => {
    await screen.reloadWith(sandbox, { ...baseConfig(), installedGames: installedGames() });
    await standIn.fault("/halvet/projects.json", { status: 500 });
    await screen.open("/projects");
    assert.match(await screen.textOf(await screen.waitFor("main .error")), /^Загрузка списка игр\.\.\.: HTTP 500: /);
    const seen = await screen.checkUpdates([
      { title: "Info", keys: "alt+o" },
      { title: "Info", keys: "alt+o" },
    ]);
    assert.equal(seen[1].message, "Все игры актуальны.");
  });

  const malformed = [
    { what: "a body that is not JSON", fault: { body: "{ games: [" }, line: /^Загрузка списка игр\.\.\.: .+/ },
    { what: "a game without id", put: { games: [{ name: "No id", versions: [] }] }, line: /Malformed catalogue/ },
    { what: "a games member that is no list", put: { games: "none" }, line: /Malformed catalogue/ },
    { what: "no connection", fault: { cut_after: 0, omit_length: true }, line: /^Загрузка списка игр\.\.\.: / },
  ];
  for (const { what, fault, put, line } of malformed) {
    test(`a catalogue with ${what} shows the error line`, async () => {
      if (fault) await standIn.fault("/halvet/projects.json", fault);
      else await standIn.put("/halvet/projects.json", put);
      await screen.open("/");
      await screen.open("/projects");
      assert.match(await screen.textOf(await screen.waitFor("main .error")), line);
    });
  }

  test("an empty catalogue shows its notice", async () => {
    await standIn.put("/halvet/projects.json", { games: [] });
    await screen.open("/");
    await screen.open("/projects");
    assert.equal(
      await screen.textOf(await screen.waitFor("main .warning")),
      "Список игр пуст. Проверьте подключение к интернету.",
    );
  });

  test("a slow catalogue shows the loading state, not an empty list", async () => {
    await standIn.fault("/halvet/projects.json", { delay: 4 });
    await screen.open("/");
    await screen.open("/projects");
    assert.equal(await screen.textOf(await screen.waitFor("main .loading")), "Загрузка списка игр...");
    assert.equal((await screen.all("main .warning, main .game-card")).length, 0);
    await screen.waitFor(".game-card", 30_000);
  });
});

describe("Settings", () => {
  test("the language is stored at once; Cancel keeps the other settings as they were", async () => {
    await screen.reloadWith(sandbox, baseConfig());
    await screen.open("/settings");
    await screen.waitFor(".settings-content");
    const stored = await readConfig(sandbox);

    await screen.toggle("backgroundUpdates");
    await screen.typeInterval("15");
    await screen.select("en");
    await screen.waitUntil("the English tabs", async () => (await screen.text("a.tab[href='/']")) === "Home");
    assert.equal(await screen.text(".settings-header h2"), "Settings");
    await screen.waitUntil("the stored language", async () => (await readConfig(sandbox)).settings.locale === "en");

    await screen.click(".settings-actions-top a.btn-secondary");
    await screen.waitUntil("the Home screen", async () => (await screen.location()) === "/");
    assert.deepEqual(await readConfig(sandbox), { ...stored, settings: { ...stored.settings, locale: "en" } });

    // The screen opens again from the settings as held, not the dropped edits.
    await screen.open("/settings");
    await screen.waitFor(".settings-content");
    assert.equal(await screen.checked("backgroundUpdates"), true);
    assert.equal(await screen.attribute("input[type=number]", "value"), "60");
    assert.equal(await screen.attribute("select", "value"), "en");
    await screen.select("ru");
    await screen.waitUntil("the stored language", async () => (await readConfig(sandbox)).settings.locale === "ru");
  });

  test("absent settings show unchecked and empty, and another language shows none chosen", async () => {
    const config = baseConfig();
    delete config.settings.allowDowngrade;
    delete config.settings.updateCheckInterval;
    config.settings.locale = "de";
    await screen.reloadWith(sandbox, config);
    await screen.open("/settings");
    await screen.waitFor(".settings-content");
    assert.equal(await screen.checked("allowDowngrade"), false);
    assert.equal(await screen.attribute("input[type=number]", "value"), "");
    assert.equal(await screen.execute('return document.querySelector("select").selectedIndex'), -1);
  });

  test("Save and restart writes the settings, and the launcher comes back with them", async () => {
    // A box whose setting is absent is stored as false.
    const config = baseConfig();
    delete config.settings.allowDowngrade;
    await screen.reloadWith(sandbox, config);
    await screen.open("/settings");
    await screen.waitFor(".settings-content");
    await screen.select("en");
    await screen.toggle("askForUpdate");
    await screen.toggle("autoUpdateGames");
    await screen.typeInterval("2.5");
    const previousPid = await session.launcherPid();

    await screen.click(".settings-actions-top button.btn-primary");
    await session.answerDialog("OK", "alt+o");
    const dialog = (await recordedDialogs(sandbox)).at(-1);
    assert.deepEqual(dialog, { title: "OK", message: "Settings saved.", kind: "info" });
    const saved = await readConfig(sandbox);
    assert.deepEqual(saved.settings, {
      ...baseConfig().settings,
      locale: "en",
      askForUpdate: false,
      autoUpdateGames: true,
      updateCheckInterval: 2.5,
    });

    // The restarted launcher is a new process with its own window.
    const restarted = await screen.restartedLauncher(previousPid);
    await restarted.stop();
    await session.stop();

    // A launcher started anew reads what was saved.
    await openLauncher(saved);
    await screen.open("/settings");
    await screen.waitFor(".settings-content");
    assert.equal(await screen.text(".settings-header h2"), "Settings");
    assert.equal(await screen.checked("askForUpdate"), false);
    assert.equal(await screen.checked("autoUpdateGames"), true);
    assert.equal(await screen.attribute("input[type=number]", "value"), "2.5");
  });
});
