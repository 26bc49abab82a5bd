// The file-system facility as the interface drives it from the page, against
// real files in the test's own data directory: the settings file's round
// trip, a streamed download, the moves and removals of an install, the
// scope, and the errors the page sees.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>

#include "page_harness.hpp"

namespace {

using namespace page_harness;

// Reads the whole file as raw bytes; a file that can't be opened gives an empty string, because
// the failed stream's iterator already equals the end iterator.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every entry below `dir`, relative to it, folders ending in "/", sorted.
std::vector<std::string> tree_of(const fs::path& dir) {
    // Collects each entry's path relative to `dir`, so results compare the same wherever the test
    // root lies; a missing `dir` throws from the iterator.
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        names.push_back(fs::relative(entry.path(), dir).string() + (entry.is_directory() ? "/" : ""));
    // Directory order is unspecified, so the sort makes the comparison with a literal list stable.
    std::ranges::sort(names);
    return names;
}

// A data directory with links that stay inside, links that lead out, and a
// folder beside it that no command may touch: `outside/secret.txt`.
void make_linked_tree(const Places& places) {
    // The tree sits under the test root and stays there after the test; nothing here removes it.
    const fs::path data = places.app_data();
    fs::create_directories(data / "games" / "g1");
    fs::create_directories(places.root / "outside");
    std::ofstream(places.root / "outside" / "secret.txt") << "secret";
    std::ofstream(data / "games" / "g1" / "notes.txt") << "inside";
    // Errors from creating links are dropped. In the threadsafe death-test style the child runs
    // the test body again and finds the links already made, so creating them a second time must
    // not throw.
    std::error_code ignored;
    // The kernel resolves `self/self/../..` from the real directory and reaches two levels above
    // the data directory. Folding the same text on paper stays at the data directory.
    fs::create_directory_symlink(".", data / "self", ignored);                 // stays inside, but ".." climbs from it
    fs::create_directory_symlink("games", data / "games-link", ignored);       // stays inside
    fs::create_symlink("games/g1/notes.txt", data / "notes-link", ignored);    // a file inside
    // Resolves to the data directory's parent, so any path through it leaves the scope.
    fs::create_directory_symlink("..", data / "up", ignored);                  // leads out
    // The commands refuse this link even though its target is inside: the readAbsolute case
    // expects the scope error for it.
    fs::create_directory_symlink(data / "games", data / "absolute", ignored);  // absolute, though inside
}

// Passes only if no command created, removed or rewrote anything in the outside folder: it must
// still hold just `secret.txt` with its first bytes.
void expect_outside_untouched(const Places& places) {
    EXPECT_EQ(tree_of(places.root / "outside"), std::vector<std::string>{"secret.txt"});
    EXPECT_EQ(read_file(places.root / "outside" / "secret.txt"), "secret");
}

TEST(FsFacilityDeathTest, SettingsFileRoundTripAndScope) {
    // In this style the child starts the test binary again and runs the body up to EXPECT_EXIT.
    // Every setup step before it therefore runs twice, in the parent and in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Places places = prepare_places();
    // A folder beside the data directory, under the same root. It shows that writes outside are
    // refused even where the process could write.
    const std::string home = (places.root / "home").string();
    // The script runs in the child, which must exit with 0; stderr is not checked. Each `call`
    // resolves to a pair, either ["ok", value] or ["err", message], and the script stores the
    // pairs in `r`. The home path is spliced in by closing the raw literal and opening it again.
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
r.mkdirHome = await call("plugin:fs|mkdir", {path: ")" +
                                              home + R"(", options: {recursive: true}});
r.writeOutside = await call("plugin:fs|write_text_file", encoded, {headers: {path: encodeURIComponent(")" +
                                              home +
                                              R"(/x.json")}});
r.noPathHeader = await call("plugin:fs|write_text_file", encoded);
)"),
                testing::ExitedWithCode(0), "");

    // Reads the `r` object that the child left in the test's places. The parent checks the object
    // after the child has exited.
    Json r = read_report(places);
    ASSERT_TRUE(r.is_object()) << r;
    // A `thrown` entry means the script stopped partway. Printing it shows the exception rather
    // than a row of missing keys.
    ASSERT_FALSE(r.contains("thrown")) << r["thrown"];
    const std::string data = places.app_data().string();
    // The page's resolved directory must equal the harness's `app_data()`, so the literal paths
    // below name the same files the page used.
    EXPECT_EQ(r["data"], data);
    EXPECT_EQ(r["mkdir"], Json::parse(R"(["ok",null])"));
    // A recursive mkdir of a folder that already exists succeeds with the same reply as the first
    // one.
    EXPECT_EQ(r["mkdirAgain"], Json::parse(R"(["ok",null])"));
    // The join keeps the Cyrillic, the space and the "ü" unchanged. The header carries the path
    // URI-encoded, so these characters survive the trip to the write.
    EXPECT_EQ(r["config"], data + "/настройки ü.json");
    EXPECT_EQ(r["existsBefore"], Json::parse(R"(["ok",false])"));
    EXPECT_EQ(r["write"], Json::parse(R"(["ok",null])"));
    EXPECT_EQ(r["existsAfter"], Json::parse(R"(["ok",true])"));
    // The page compares the decoded text with the written string itself, so the report holds true,
    // or the whole reply when the read failed.
    EXPECT_EQ(r["readBack"], true);
    EXPECT_EQ(r["rewrite"], Json::parse(R"(["ok",null])"));
    // The rewrite with "{}" left exactly two bytes, so the later write dropped the former content.
    EXPECT_EQ(read_file(places.app_data() / "настройки ü.json"), "{}");  // replaced whole, not merged
    // The message is the operating system's text plus its error number: 2, no such file.
    EXPECT_EQ(r["missing"], Json::array({"err", "No such file or directory (os error 2)"}));
    // An `exists` under a regular file answers false and not an error, although the OS reports
    // "not a directory" for such a path.
    EXPECT_EQ(r["notADirectory"], Json::parse(R"(["ok",false])"));
    // A scope refusal echoes the path exactly as the page sent it, after "forbidden path: ".
    EXPECT_EQ(r["outside"], Json::array({"err", "forbidden path: /etc/hostname"}));
    // The ".." folds to a sibling of the data directory, so the path is refused before any lookup.
    EXPECT_EQ(r["dotDotEscape"], Json::array({"err", "forbidden path: " + data + "/../com.tovrel.halvet.other"}));
    // A relative path is refused whatever it would name.
    EXPECT_EQ(r["relative"], Json::array({"err", "forbidden path: com.tovrel.halvet/config.json"}));
    EXPECT_EQ(r["mkdirHome"], Json::array({"err", "forbidden path: " + home}));
    EXPECT_EQ(r["writeOutside"], Json::array({"err", "forbidden path: " + home + "/x.json"}));
    // The refusal came before any file was created under home.
    EXPECT_FALSE(fs::exists(places.root / "home" / "x.json"));
    // Only the kind of the reply is fixed here; the message is not checked.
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
    // The file starts longer than the bytes written later. The exact-content check at the end
    // therefore proves that `truncate` emptied it.
    std::ofstream(places.app_data() / "games" / "build.bin") << "an older and longer download that the open empties";
    std::error_code ignored;
    // An absolute link out of the data directory inside the tree. The recursive removal must take
    // it as a link.
    fs::create_directory_symlink(places.root / "outside", staging / "extracted" / "outside-link", ignored);

    // The script opens a file handle by rid, streams three chunks through it, closes it, then
    // lists, moves and removes the staging tree.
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
    // The open replies with a number, which later calls pass back as the `rid` header.
    EXPECT_EQ(r["ridType"], "number");
    // Each write reports its own byte count. The middle chunk of 70000 bytes, more than 64 KiB, is
    // reported whole.
    EXPECT_EQ(r["chunks"], Json::parse(R"([["ok",3],["ok",70000],["ok",1]])"));
    EXPECT_EQ(r["close"], Json::parse(R"(["ok",null])"));
    // The file holds 3 + 70000 + 1 = 70004 bytes in order and nothing of the older content.
    EXPECT_EQ(read_file(places.app_data() / "games" / "build.bin"),
              std::string("\x00\x01\x02", 3) + std::string(70000, '\x07') + "\xff");
    // After the close the rid names no resource, so both a write and a second close fail.
    EXPECT_EQ(r["writeClosed"][0], "err");
    EXPECT_EQ(r["closeAgain"][0], "err");
    // Asking to create a file without asking to write it is refused with the text of error 22,
    // invalid argument.
    EXPECT_EQ(r["createReadOnly"], Json::array({"err", "Invalid argument (os error 22)"}));
    // The page sorts entries by name. `outside-link` is listed as a link only, with neither
    // isDirectory nor isFile, so the listing did not follow it.
    EXPECT_EQ(r["entries"], Json::parse(R"([
        {"name":"bin","isDirectory":true,"isFile":false,"isSymlink":false},
        {"name":"outside-link","isDirectory":false,"isFile":false,"isSymlink":true},
        {"name":"readme.txt","isDirectory":false,"isFile":true,"isSymlink":false}])"));
    EXPECT_EQ(r["rename"], Json::parse(R"(["ok",null])"));
    EXPECT_EQ(read_file(places.app_data() / "games" / "g1" / "readme.txt"), "read me");
    EXPECT_EQ(r["renameOut"], Json::array({"err", "forbidden path: /tmp/readme.txt"}));
    // A removal that is not recursive fails on a folder with content, with error 39.
    EXPECT_EQ(r["removeNotEmpty"], Json::array({"err", "Directory not empty (os error 39)"}));
    EXPECT_EQ(r["removeTree"], Json::parse(R"(["ok",null])"));
    // A second recursive removal of the gone tree is an error (2), not a silent success.
    EXPECT_EQ(r["removeMissing"], Json::array({"err", "No such file or directory (os error 2)"}));
    EXPECT_EQ(r["stagingGone"], Json::parse(R"(["ok",false])"));
    // The recursive removal took the link, not what it leads to.
    EXPECT_EQ(read_file(places.root / "outside" / "keep.txt"), "keep");
    EXPECT_TRUE(fs::exists(places.app_data() / "games" / "g1" / "readme.txt"));
}

// The ways out the kernel now closes: a link that stays inside followed by
// "..", which the scope check folds on paper before the link is resolved; a
// NUL byte, at which the system call stops reading the checked text; links
// that lead out. Each command is refused with the scope's text, and nothing
// outside is read, written, moved or removed.
TEST(FsFacilityDeathTest, NoWayOutOfTheDataDirectory) {
    // `prepare_places` runs in both processes, like `make_linked_tree` below.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Places places = prepare_places();
    make_linked_tree(places);
    // `root` drops the last two components of the data directory's path, which is where `outside`
    // lives. Each case stores a pair: the path the refusal must name, then the reply.
    EXPECT_EXIT(run_page_in_child(places, R"(
const data = (await call("plugin:path|resolve_directory", {directory: 14}))[1];
const root = data.slice(0, data.lastIndexOf("/", data.lastIndexOf("/") - 1));
// Folds to data + "/outside/..." on paper; the kernel climbs to root + "/outside/...".
const climb = data + "/self/self/../../outside";
// Stops at the NUL for the kernel; folds into the data directory on paper.
const nul = (file) => file + "\0" + "/..".repeat(file.split("/").length) + data + "/x";
const secret = root + "/outside/secret.txt";
const cases = {
  readClimb: ["plugin:fs|read_text_file", {path: climb + "/secret.txt"}],
  readUp: ["plugin:fs|read_text_file", {path: data + "/up/outside/secret.txt"}],
  readAbsolute: ["plugin:fs|read_text_file", {path: data + "/absolute/g1/notes.txt"}],
  readNul: ["plugin:fs|read_text_file", {path: nul(secret)}],
  existsClimb: ["plugin:fs|exists", {path: climb + "/secret.txt"}],
  readDirClimb: ["plugin:fs|read_dir", {path: climb}],
  readDirUp: ["plugin:fs|read_dir", {path: data + "/up"}],
  mkdirClimb: ["plugin:fs|mkdir", {path: climb + "/made", options: {recursive: true}}],
  mkdirNul: ["plugin:fs|mkdir", {path: nul(root + "/outside/made")}],
  mkdirDotDotClimb: ["plugin:fs|mkdir", {path: climb + "/..", options: {recursive: true}}],
  openClimb: ["plugin:fs|open", {path: climb + "/opened", options: {write: true, create: true}}],
  removeClimb: ["plugin:fs|remove", {path: climb + "/secret.txt"}],
  removeTreeClimb: ["plugin:fs|remove", {path: climb, options: {recursive: true}}],
  removeNul: ["plugin:fs|remove", {path: nul(secret)}],
  renameInClimb: ["plugin:fs|rename", {oldPath: climb + "/secret.txt", newPath: data + "/stolen.txt"}],
  renameOutClimb: ["plugin:fs|rename", {oldPath: data + "/games/g1/notes.txt", newPath: climb + "/notes.txt"}],
  renameInNul: ["plugin:fs|rename", {oldPath: nul(secret), newPath: data + "/stolen.txt"}],
  removeDataDirectory: ["plugin:fs|remove", {path: data, options: {recursive: true}}],
};
for (const [name, [command, args]] of Object.entries(cases)) r[name] = [args.path ?? args.oldPath, await call(command, args)];
r.renameOutClimb[0] = climb + "/notes.txt";
const body = new TextEncoder().encode("written");
const write = (path, options) => call("plugin:fs|write_text_file", body,
  {headers: {path: encodeURIComponent(path), ...(options ? {options: encodeURIComponent(JSON.stringify(options))} : {})}});
r.writeClimb = [climb + "/new.txt", await write(climb + "/new.txt")];
r.appendClimb = [climb + "/secret.txt", await write(climb + "/secret.txt", {append: true})];
r.writeNulHeader = [nul(root + "/outside/new.txt"), await write(nul(root + "/outside/new.txt"))];
r.appendNulHeader = [nul(secret), await write(nul(secret), {append: true})];
)"),
                testing::ExitedWithCode(0), "");

    Json r = read_report(places);
    ASSERT_TRUE(r.is_object()) << r;
    ASSERT_FALSE(r.contains("thrown")) << r["thrown"];
    // The loop needs every reply to be the scope's refusal naming exactly the stored path. An OS
    // error, or a success, fails the case and `SCOPED_TRACE` names it.
    for (const auto& [name, outcome] : r.items()) {
        SCOPED_TRACE(name);
        const std::string path = outcome[0];
        EXPECT_EQ(outcome[1], Json::array({"err", "forbidden path: " + path}));
    }
    // 18 table cases plus 4 writes. The count catches a case lost from the report, which the loop
    // above would let pass.
    EXPECT_EQ(r.size(), 22u);
    expect_outside_untouched(places);
    // renameOutClimb moved nothing out of the data directory.
    EXPECT_EQ(read_file(places.app_data() / "games" / "g1" / "notes.txt"), "inside");
    // None of the renameIn cases brought a file in.
    EXPECT_FALSE(fs::exists(places.app_data() / "stolen.txt"));
    // The climb folds on paper to `data/outside`, and nothing was made there either: the mkdir and
    // write cases were refused, not redirected.
    EXPECT_FALSE(fs::exists(places.app_data() / "outside"));
}

// Links that stay inside keep working, "." and ".." that stay inside too;
// the commands that act on a name act on a link itself.
TEST(FsFacilityDeathTest, LinksInsideKeepWorking) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Places places = prepare_places();
    make_linked_tree(places);
    // Everything here stays inside the data directory. Each command is expected to succeed through
    // the links, and the two removals act on the link itself.
    EXPECT_EXIT(run_page_in_child(places, R"(
const data = (await call("plugin:path|resolve_directory", {directory: 14}))[1];
const write = (path, text) => call("plugin:fs|write_text_file", new TextEncoder().encode(text),
  {headers: {path: encodeURIComponent(path)}});
const read = async (path) => { const got = await call("plugin:fs|read_text_file", {path}); return got[0] === "ok" ? text(got[1]) : got; };
r.readThroughLink = await read(data + "/games-link/g1/notes.txt");
r.readFileLink = await read(data + "/notes-link");
r.readDotDot = await read(data + "/games/g1/../g1/./notes.txt");
r.listThroughLink = await call("plugin:fs|read_dir", {path: data + "/games-link/g1"});
r.mkdirThroughLink = await call("plugin:fs|mkdir", {path: data + "/games-link/g2/bin", options: {recursive: true}});
r.writeThroughLink = await write(data + "/games-link/g2/bin/run.sh", "run");
r.writeFileLink = await write(data + "/notes-link", "rewritten through the link");
r.renameThroughLink = await call("plugin:fs|rename", {oldPath: data + "/games-link/g2/bin/run.sh",
                                                       newPath: data + "/self/games/g2/run.sh"});
r.mkdirDataDotDot = await call("plugin:fs|mkdir", {path: data + "/games/..", options: {recursive: true}});
r.removeLink = await call("plugin:fs|remove", {path: data + "/games-link", options: {recursive: true}});
r.existsAfter = await call("plugin:fs|exists", {path: data + "/games/g2/run.sh"});
)"),
                testing::ExitedWithCode(0), "");

    Json r = read_report(places);
    ASSERT_TRUE(r.is_object()) << r;
    ASSERT_FALSE(r.contains("thrown")) << r["thrown"];
    const fs::path data = places.app_data();
    // Read through the folder link, the file link, and "." and ".." that stay inside: each gives
    // the same file.
    EXPECT_EQ(r["readThroughLink"], "inside");
    EXPECT_EQ(r["readFileLink"], "inside");
    EXPECT_EQ(r["readDotDot"], "inside");
    // Listing through the link shows the real entry, with isSymlink false.
    EXPECT_EQ(r["listThroughLink"],
              Json::parse(R"(["ok",[{"name":"notes.txt","isDirectory":false,"isFile":true,"isSymlink":false}]])"));
    // Each of these six replies must be ["ok",null]; the failing key is printed.
    for (const char* name : {"mkdirThroughLink", "writeThroughLink", "writeFileLink", "renameThroughLink",
                             "mkdirDataDotDot", "removeLink"})
        EXPECT_EQ(r[name], Json::parse(R"(["ok",null])")) << name;
    EXPECT_EQ(r["existsAfter"], Json::parse(R"(["ok",true])"));
    // The move went through `self`, which resolves to the data directory, so the file landed in
    // the real `games/g2`.
    EXPECT_EQ(read_file(data / "games" / "g2" / "run.sh"), "run");
    // The write replaced the file the link leads to; the link is still one.
    EXPECT_TRUE(fs::is_symlink(data / "notes-link"));
    EXPECT_EQ(read_file(data / "games" / "g1" / "notes.txt"), "rewritten through the link");
    // Removing the link took the link, not the folder it leads to.
    EXPECT_FALSE(fs::exists(fs::symlink_status(data / "games-link")));
    // The removal did not reach the folder the link led to.
    EXPECT_TRUE(fs::is_directory(data / "games" / "g1"));
    expect_outside_untouched(places);
}

// A whole-file write replaces the file: a failure half-way (here the file
// size limit, which stops a write as a full disk does) leaves the former
// bytes and no temporary file; a success gives a new file with the former
// permission bits; an append stays in the same file.
TEST(FsFacilityDeathTest, WholeFileWritesReplaceTheFileAtomically) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Places places = prepare_places();
    const fs::path data = places.app_data();
    // A folder where the last case tries to write a whole file.
    fs::create_directories(data / "dir");
    std::ofstream(data / "config.json") << "{\"settings\": {\"locale\": \"en\"}}";
    std::ofstream(data / "log.txt") << "one\n";
    ::chmod((data / "log.txt").c_str(), 0640);
    struct stat before_log{};
    ::stat((data / "log.txt").c_str(), &before_log);
    // The lambda runs inside EXPECT_EXIT, so the file-size limit exists only in the child.
    auto child = [&] {
        // Once the page runs, the launcher's writes past 1 MiB fail with
        // EFBIG instead of ending the process. The limit is set then, in the
        // launcher alone: the web engine's processes, started before, keep
        // writing their own files as they need.
        PageOptions options{.commands = [](shell::Invocation& invocation) {
            // Other command names are declined with false.
            if (invocation.command != "limit_file_size") return false;
            // With SIGXFSZ ignored, a write past the limit returns EFBIG instead of killing the
            // process.
            std::signal(SIGXFSZ, SIG_IGN);
            // Soft and hard limits both 1 MiB. The page's 3 MiB writes (3 << 20 bytes) cross it
            // partway.
            struct rlimit limit = {1 << 20, 1 << 20};
            // The page receives setrlimit's return value, 0 on success.
            invocation.resolver.resolve(::setrlimit(RLIMIT_FSIZE, &limit));
            return true;
        }};
        run_page_in_child(places, R"(
await call("limit_file_size");
const data = (await call("plugin:path|resolve_directory", {directory: 14}))[1];
const write = (path, bytes, options) => call("plugin:fs|write_text_file", bytes,
  {headers: {path: encodeURIComponent(path), ...(options ? {options: encodeURIComponent(JSON.stringify(options))} : {})}});
r.tooLarge = await write(data + "/config.json", new Uint8Array(3 << 20).fill(32));
r.appendTooLarge = await write(data + "/log.txt", new Uint8Array(3 << 20).fill(32), {append: true});
r.replaceLog = await write(data + "/log.txt", new TextEncoder().encode("two\n"));
r.append = await write(data + "/log.txt", new TextEncoder().encode("three\n"), {append: true});
r.createNewExisting = await write(data + "/log.txt", new TextEncoder().encode("x"), {createNew: true});
r.createNew = await write(data + "/new.txt", new TextEncoder().encode("new"), {createNew: true});
r.noCreateMissing = await write(data + "/missing.txt", new TextEncoder().encode("x"), {create: false});
r.overDirectory = await write(data + "/dir", new TextEncoder().encode("x"));
)",
                          std::move(options));
    };
    // The whole child, limit and page, must still end with exit code 0.
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");

    Json r = read_report(places);
    ASSERT_TRUE(r.is_object()) << r;
    ASSERT_FALSE(r.contains("thrown")) << r["thrown"];
    // Error 27, file too large. The partial write must not have reached config.json.
    EXPECT_EQ(r["tooLarge"], Json::array({"err", "File too large (os error 27)"}));
    const std::string config = read_file(data / "config.json");
    // Checked with EXPECT_TRUE so that a failure prints the size, not megabytes of spaces.
    EXPECT_TRUE(config == "{\"settings\": {\"locale\": \"en\"}}") << "config.json holds " << config.size() << " bytes";
    // The failed append's partial bytes are not checked: replaceLog overwrites the file next.
    EXPECT_EQ(r["appendTooLarge"], Json::array({"err", "File too large (os error 27)"}));
    EXPECT_EQ(r["replaceLog"], Json::parse(R"(["ok",null])"));
    EXPECT_EQ(r["append"], Json::parse(R"(["ok",null])"));
    // Replacing gave "two\n", and the append added to that same file.
    EXPECT_EQ(read_file(data / "log.txt"), "two\nthree\n");
    struct stat after_log{};
    ::stat((data / "log.txt").c_str(), &after_log);
    // Compared with the inode recorded before the test, after both the replacement and the append.
    EXPECT_NE(after_log.st_ino, before_log.st_ino);  // a new file took the name
    // The replacement kept 0640, the mode the former file had.
    EXPECT_EQ(after_log.st_mode & 07777, 0640u);
    // `createNew` fails with error 17 on a name that exists.
    EXPECT_EQ(r["createNewExisting"], Json::array({"err", "File exists (os error 17)"}));
    EXPECT_EQ(r["createNew"], Json::parse(R"(["ok",null])"));
    EXPECT_EQ(read_file(data / "new.txt"), "new");
    EXPECT_EQ(r["noCreateMissing"], Json::array({"err", "No such file or directory (os error 2)"}));
    EXPECT_FALSE(fs::exists(data / "missing.txt"));
    // Replacing a folder with a file fails with error 21, and the folder stays.
    EXPECT_EQ(r["overDirectory"], Json::array({"err", "Is a directory (os error 21)"}));
    // No temporary file is left beside the targets.
    EXPECT_EQ(tree_of(data), (std::vector<std::string>{"config.json", "dir/", "log.txt", "new.txt"}));
}

// A chain of `depth` folders "d" below `top`, with a file in every
// thousandth and, at the bottom, a link "out" to `link_target`; made one
// level at a time, so that it holds a descriptor or two.
void make_chain(const fs::path& top, int depth, const fs::path& link_target) {
    // Each level is made with mkdirat/openat relative to the descriptor above it. A full path of
    // 20,000 "d/" levels is 40,000 characters, far past what one path call takes.
    fs::create_directories(top);
    int dir = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    for (int level = 1; level <= depth; ++level) {
        // An ASSERT here only returns from this function, so the caller checks HasFatalFailure
        // afterwards.
        ASSERT_EQ(::mkdirat(dir, "d", 0755), 0) << level;
        // The next level is opened before the current one is closed, so at most two descriptors
        // are open at once.
        const int next = ::openat(dir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(dir);
        ASSERT_GE(next, 0) << level;
        dir = next;
        // At levels 1000, 2000, and so on: 20 files in a chain of 20,000.
        if (level % 1000 == 0) ::close(::openat(dir, "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    }
    // The link is written at the deepest level, through the descriptor of the deepest folder.
    EXPECT_EQ(::symlinkat(link_target.c_str(), dir, "out"), 0);
    ::close(dir);
}

// A recursive removal holds a bounded number of descriptors however deep
// the tree: a chain of 20,000 folders goes while the launcher may open only
// 100 more descriptors than it holds (one or two per level would need tens
// of thousands). The files on the way go too; a link at the bottom that
// leads out of the data directory goes as a link.
TEST(FsFacilityDeathTest, RecursiveRemovalOfADeepTree) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Places places = prepare_places();
    const fs::path deep = places.app_data() / "games" / "deep";
    fs::create_directories(places.root / "outside");
    std::ofstream(places.root / "outside" / "secret.txt") << "secret";
    // Once: the child runs this body again and finds the tree made.
    if (GTEST_FLAG_GET(internal_run_death_test).empty()) make_chain(deep, 20000, places.root / "outside");
    // Stops the parent if make_chain's assertions failed partway.
    if (HasFatalFailure()) return;

    auto child = [&] {
        PageOptions options{.commands = [](shell::Invocation& invocation) {
            // Static so that restore_open_files can put back what limit_open_files saw. Both run
            // in the same process.
            static rlimit before{};
            if (invocation.command == "limit_open_files") {
                // Finds the highest descriptor number now open by listing /proc/self/fd.
                int highest = 0;
                for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
                    highest = std::max(highest, std::stoi(entry.path().filename().string()));
                ::getrlimit(RLIMIT_NOFILE, &before);
                rlimit limit = before;
                // Only the soft limit moves, to the highest open number plus 100. With 40 as the
                // highest, the limit becomes 140. The hard limit stays, so the restore can raise
                // the soft limit again.
                limit.rlim_cur = rlim_t(highest) + 100;
                invocation.resolver.resolve(::setrlimit(RLIMIT_NOFILE, &limit));
                return true;
            }
            if (invocation.command == "restore_open_files") {
                // Restores the limit before the `exists` call and the rest of the run, which may
                // need more descriptors.
                invocation.resolver.resolve(::setrlimit(RLIMIT_NOFILE, &before));
                return true;
            }
            return false;
        }};
        run_page_in_child(places, R"(
const data = (await call("plugin:path|resolve_directory", {directory: 14}))[1];
r.limit = await call("limit_open_files");
r.remove = await call("plugin:fs|remove", {path: data + "/games/deep", options: {recursive: true}});
r.restore = await call("restore_open_files");
r.exists = await call("plugin:fs|exists", {path: data + "/games/deep"});
)",
                          std::move(options));
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");

    Json r = read_report(places);
    ASSERT_TRUE(r.is_object()) << r;
    ASSERT_FALSE(r.contains("thrown")) << r["thrown"];
    // setrlimit returned 0, so the removal really ran under the low limit.
    EXPECT_EQ(r["limit"], Json::parse(R"(["ok",0])"));
    EXPECT_EQ(r["remove"], Json::parse(R"(["ok",null])"));
    EXPECT_EQ(r["restore"], Json::parse(R"(["ok",0])"));
    EXPECT_EQ(r["exists"], Json::parse(R"(["ok",false])"));
    // `games` is left empty: the chain, its 20 files and the link at the bottom are all gone.
    EXPECT_EQ(tree_of(places.app_data() / "games"), std::vector<std::string>{});
    // The link's target survived, so the removal deleted the link without following it.
    EXPECT_EQ(read_file(places.root / "outside" / "secret.txt"), "secret");
}

// Modes the page asks for keep their permission and sticky bits, never the
// set-user-id or set-group-id bit: files and folders alike.
TEST(FsFacilityDeathTest, ModesFromThePageCarryNoSetIdBits) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Places places = prepare_places();
    const fs::path data = places.app_data();
    // Made here so the page's first commands have a folder to write into.
    fs::create_directories(data);
    // Each command asks for a mode that includes set-id bits. The replies hold only "ok" or "err",
    // and the modes are read back with stat.
    EXPECT_EXIT(run_page_in_child(places, R"(
const data = (await call("plugin:path|resolve_directory", {directory: 14}))[1];
const open = async (path, mode) => {
  const rid = await call("plugin:fs|open", {path, options: {write: true, create: true, mode}});
  if (rid[0] === "ok") await call("plugin:resources|close", {rid: rid[1]});
  return rid[0];
};
const write = (path, mode) => call("plugin:fs|write_text_file", new TextEncoder().encode("x"),
  {headers: {path: encodeURIComponent(path), options: encodeURIComponent(JSON.stringify({mode}))}});
r.open = await open(data + "/opened", 0o6777);
r.openPlain = await open(data + "/opened-plain", 0o750);
r.write = (await write(data + "/written", 0o6777))[0];
r.writeSticky = (await write(data + "/written-sticky", 0o7755))[0];
r.mkdir = (await call("plugin:fs|mkdir", {path: data + "/made", options: {mode: 0o7777}}))[0];
r.mkdirParents = (await call("plugin:fs|mkdir", {path: data + "/parent/child",
                                                  options: {recursive: true, mode: 0o6750}}))[0];
)"),
                testing::ExitedWithCode(0), "");

    Json r = read_report(places);
    ASSERT_TRUE(r.is_object()) << r;
    ASSERT_FALSE(r.contains("thrown")) << r["thrown"];
    // umask has no call that only reads it, so it is set to 0 and the old value put back at once.
    const mode_t umask_bits = ::umask(0);
    ::umask(umask_bits);
    // Each row pairs a report key and a file name with the mode expected before the umask. The
    // set-id bits are removed, and the sticky bit stays where asked.
    const struct {
        const char* key;
        const char* name;
        mode_t mode;  // before the umask
    } cases[] = {
        {"open", "opened", 0777},
        {"openPlain", "opened-plain", 0750},
        {"write", "written", 0777},
        {"writeSticky", "written-sticky", 01755},
        {"mkdir", "made", 01777},
        {"mkdirParents", "parent", 0750},
        {"mkdirParents", "parent/child", 0750},
    };
    // mkdirParents appears twice: the asked mode applies to the parent made on the way as well as
    // to the child.
    for (const auto& c : cases) {
        EXPECT_EQ(r[c.key], "ok") << c.key;
        struct stat info{};
        ASSERT_EQ(::stat((data / c.name).c_str(), &info), 0) << c.name;
        // With a umask of 022, for example, 0777 becomes 0755, 01777 becomes 01755, and 0750 stays
        // 0750.
        EXPECT_EQ(info.st_mode & 07777, c.mode & ~umask_bits) << c.name;
    }
}

// Without openat2 nothing is resolved on paper instead: every command is
// refused with a message that says why.
TEST(FsFacilityDeathTest, WithoutOpenat2EveryCommandIsRefused) {
#if !defined(__x86_64__)
    // The filter compares against x86-64 call numbers, so on other machines it would match the
    // wrong call.
    GTEST_SKIP() << "the filter below speaks x86-64 system call numbers";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Places places = prepare_places();
    fs::create_directories(places.app_data());
    std::ofstream(places.app_data() / "config.json") << "{}";
    // Installed inside the EXPECT_EXIT child, so the parent test process keeps openat2.
    auto child = [&] {
        // A kernel before openat2, as a seccomp filter plays it.
        sock_filter program[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        // Six instructions. Tracing a call: the arch is not x86-64 → jump 3 → allow. It is openat2
        // → fail with ENOSYS. Any other call → skip 1 → allow.
        sock_fprog filter = {sizeof program / sizeof program[0], program};
        // Without no-new-privs an unprivileged process may not install a filter. TSYNC puts the
        // filter on every thread already running in the process.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &filter) != 0)
            std::_Exit(3);
        run_page_in_child(places, R"(
const data = (await call("plugin:path|resolve_directory", {directory: 14}))[1];
r.read = await call("plugin:fs|read_text_file", {path: data + "/config.json"});
r.exists = await call("plugin:fs|exists", {path: data + "/config.json"});
r.mkdir = await call("plugin:fs|mkdir", {path: data, options: {recursive: true}});
r.remove = await call("plugin:fs|remove", {path: data + "/config.json"});
r.write = await call("plugin:fs|write_text_file", new TextEncoder().encode("x"),
  {headers: {path: encodeURIComponent(data + "/config.json")}});
)");
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");

    Json r = read_report(places);
    ASSERT_TRUE(r.is_object()) << r;
    ASSERT_FALSE(r.contains("thrown")) << r["thrown"];
    // The exact refusal text each command must return when openat2 fails.
    const Json refused = Json::array(
        {"err", "file-system commands are unavailable: this kernel has no openat2 (Linux 5.6 or later is needed)"});
    // Even read and exists are refused, so no command falls back to resolving paths itself.
    for (const char* name : {"read", "exists", "mkdir", "remove", "write"}) EXPECT_EQ(r[name], refused) << name;
    // The refused write left config.json as it was.
    EXPECT_EQ(read_file(places.app_data() / "config.json"), "{}");
}

}  // namespace
