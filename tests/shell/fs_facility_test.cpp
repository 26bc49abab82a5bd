// The file-system facility as the interface drives it from the page, against
// real files in the test's own data directory: the settings file's round
// trip, a streamed download, the moves and removals of an install, the
// scope, and the errors the page sees.
#include <gtest/gtest.h>
#include <unistd.h>

#include "page_harness.hpp"

namespace {

using namespace page_harness;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FsFacilityDeathTest, SettingsFileRoundTripAndScope) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Places places = prepare_places();
    const std::string home = (places.root / "home").string();
    EXPECT_EXIT(run_page_in_child(places, R"(
const data = (await call("plugin:path|resolve_directory", {directory: 14}))[1];
const join = async (...paths) => (await call("plugin:path|join", {paths}))[1];
r.data = data;
r.mkdir = await call("plugin:fs|mkdir", {path: data, options: {recursive: true}});
r.mkdirAgain = await call("plugin:fs|mkdir", {path: data, options: {recursive: true}});
const config = await join(data, "настройки ü.json");
r.config = config;
r.existsBefore = await call("plugin:fs|exists", {path: config});
const written = "{\n  \"язык\": \"ru\" ✓\n}";
const encoded = new TextEncoder().encode(written);
r.write = await call("plugin:fs|write_text_file", encoded, {headers: {path: encodeURIComponent(config)}});
r.existsAfter = await call("plugin:fs|exists", {path: config});
const read = await call("plugin:fs|read_text_file", {path: config});
r.readBack = read[0] === "ok" ? text(read[1]) === written : read;
r.rewrite = await call("plugin:fs|write_text_file", new TextEncoder().encode("{}"), {headers: {path: encodeURIComponent(config)}});
r.missing = await call("plugin:fs|read_text_file", {path: await join(data, "missing.json")});
r.notADirectory = await call("plugin:fs|exists", {path: config + "/inner"});
r.outside = await call("plugin:fs|read_text_file", {path: "/etc/hostname"});
r.dotDotEscape = await call("plugin:fs|exists", {path: data + "/../com.tovrel.halvet.other"});
r.relative = await call("plugin:fs|exists", {path: "com.tovrel.halvet/config.json"});
r.mkdirHome = await call("plugin:fs|mkdir", {path: ")" + home + R"(", options: {recursive: true}});
r.writeOutside = await call("plugin:fs|write_text_file", encoded, {headers: {path: encodeURIComponent(")" + home +
  R"(/x.json")}});
r.noPathHeader = await call("plugin:fs|write_text_file", encoded);
)"),
                testing::ExitedWithCode(0), "");

    Json r = read_report(places);
    ASSERT_TRUE(r.is_object()) << r;
    ASSERT_FALSE(r.contains("thrown")) << r["thrown"];
    const std::string data = places.app_data().string();
    EXPECT_EQ(r["data"], data);
    EXPECT_EQ(r["mkdir"], Json::parse(R"(["ok",null])"));
    EXPECT_EQ(r["mkdirAgain"], Json::parse(R"(["ok",null])"));
    EXPECT_EQ(r["config"], data + "/настройки ü.json");
    EXPECT_EQ(r["existsBefore"], Json::parse(R"(["ok",false])"));
    EXPECT_EQ(r["write"], Json::parse(R"(["ok",null])"));
    EXPECT_EQ(r["existsAfter"], Json::parse(R"(["ok",true])"));
    EXPECT_EQ(r["readBack"], true);
    EXPECT_EQ(r["rewrite"], Json::parse(R"(["ok",null])"));
    EXPECT_EQ(read_file(places.app_data() / "настройки ü.json"), "{}");  // replaced whole, not merged
    EXPECT_EQ(r["missing"], Json::array({"err", "No such file or directory (os error 2)"}));
    EXPECT_EQ(r["notADirectory"], Json::parse(R"(["ok",false])"));
    EXPECT_EQ(r["outside"], Json::array({"err", "forbidden path: /etc/hostname"}));
    EXPECT_EQ(r["dotDotEscape"], Json::array({"err", "forbidden path: " + data + "/../com.tovrel.halvet.other"}));
    EXPECT_EQ(r["relative"], Json::array({"err", "forbidden path: com.tovrel.halvet/config.json"}));
    EXPECT_EQ(r["mkdirHome"], Json::array({"err", "forbidden path: " + home}));
    EXPECT_EQ(r["writeOutside"], Json::array({"err", "forbidden path: " + home + "/x.json"}));
    EXPECT_FALSE(fs::exists(places.root / "home" / "x.json"));
    EXPECT_EQ(r["noPathHeader"][0], "err");
}

TEST(FsFacilityDeathTest, StreamedWriteMovesAndRemovals) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Places places = prepare_places();
    // An unpacked tree in a staging directory, with a link that leads out of
    // the data directory.
    const fs::path staging = places.app_data() / "games" / "staging-g1";
    fs::create_directories(staging / "extracted" / "bin");
    fs::create_directories(places.root / "outside");
    std::ofstream(staging / "extracted" / "bin" / "game.sh") << "echo hi\n";
    std::ofstream(staging / "extracted" / "readme.txt") << "read me";
    std::ofstream(places.root / "outside" / "keep.txt") << "keep";
    std::ofstream(places.app_data() / "games" / "build.bin") << "an older and longer download that the open empties";
    std::error_code ignored;
    fs::create_directory_symlink(places.root / "outside", staging / "extracted" / "outside-link", ignored);

    EXPECT_EXIT(run_page_in_child(places, R"(
const data = (await call("plugin:path|resolve_directory", {directory: 14}))[1];
const join = async (...paths) => (await call("plugin:path|join", {paths}))[1];
const staging = await join(data, "games", "staging-g1");
const file = await join(data, "games", "build.bin");
const opened = await call("plugin:fs|open", {path: file, options: {write: true, create: true, truncate: true}});
r.ridType = typeof opened[1];
const rid = opened[1];
r.chunks = [];
for (const chunk of [new Uint8Array([0, 1, 2]), new Uint8Array(70000).fill(7), new Uint8Array([255])])
  r.chunks.push(await call("plugin:fs|write", chunk, {headers: {rid: String(rid)}}));
r.close = await call("plugin:resources|close", {rid});
r.writeClosed = await call("plugin:fs|write", new Uint8Array([1]), {headers: {rid: String(rid)}});
r.closeAgain = await call("plugin:resources|close", {rid});
r.createReadOnly = await call("plugin:fs|open", {path: file + ".2", options: {create: true}});

const entries = await call("plugin:fs|read_dir", {path: await join(staging, "extracted")});
r.entries = entries[0] === "ok" ? entries[1].sort((a, b) => a.name.localeCompare(b.name)) : entries;
const target = await join(data, "games", "g1");
r.mkdirTarget = await call("plugin:fs|mkdir", {path: target, options: {recursive: true}});
r.rename = await call("plugin:fs|rename", {oldPath: await join(staging, "extracted", "readme.txt"),
                                            newPath: await join(target, "readme.txt")});
r.renameOut = await call("plugin:fs|rename", {oldPath: await join(target, "readme.txt"), newPath: "/tmp/readme.txt"});
r.removeNotEmpty = await call("plugin:fs|remove", {path: staging});
r.removeTree = await call("plugin:fs|remove", {path: staging, options: {recursive: true}});
r.removeMissing = await call("plugin:fs|remove", {path: staging, options: {recursive: true}});
r.stagingGone = await call("plugin:fs|exists", {path: staging});
)"),
                testing::ExitedWithCode(0), "");

    Json r = read_report(places);
    ASSERT_TRUE(r.is_object()) << r;
    ASSERT_FALSE(r.contains("thrown")) << r["thrown"];
    EXPECT_EQ(r["ridType"], "number");
    EXPECT_EQ(r["chunks"], Json::parse(R"([["ok",3],["ok",70000],["ok",1]])"));
    EXPECT_EQ(r["close"], Json::parse(R"(["ok",null])"));
    EXPECT_EQ(read_file(places.app_data() / "games" / "build.bin"),
              std::string("\x00\x01\x02", 3) + std::string(70000, '\x07') + "\xff");
    EXPECT_EQ(r["writeClosed"][0], "err");
    EXPECT_EQ(r["closeAgain"][0], "err");
    EXPECT_EQ(r["createReadOnly"], Json::array({"err", "Invalid argument (os error 22)"}));
    EXPECT_EQ(r["entries"], Json::parse(R"([
        {"name":"bin","isDirectory":true,"isFile":false,"isSymlink":false},
        {"name":"outside-link","isDirectory":false,"isFile":false,"isSymlink":true},
        {"name":"readme.txt","isDirectory":false,"isFile":true,"isSymlink":false}])"));
    EXPECT_EQ(r["rename"], Json::parse(R"(["ok",null])"));
    EXPECT_EQ(read_file(places.app_data() / "games" / "g1" / "readme.txt"), "read me");
    EXPECT_EQ(r["renameOut"], Json::array({"err", "forbidden path: /tmp/readme.txt"}));
    EXPECT_EQ(r["removeNotEmpty"], Json::array({"err", "Directory not empty (os error 39)"}));
    EXPECT_EQ(r["removeTree"], Json::parse(R"(["ok",null])"));
    EXPECT_EQ(r["removeMissing"], Json::array({"err", "No such file or directory (os error 2)"}));
    EXPECT_EQ(r["stagingGone"], Json::parse(R"(["ok",false])"));
    // The recursive removal took the link, not what it leads to.
    EXPECT_EQ(read_file(places.root / "outside" / "keep.txt"), "keep");
    EXPECT_TRUE(fs::exists(places.app_data() / "games" / "g1" / "readme.txt"));
}

}  // namespace
