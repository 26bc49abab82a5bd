// The command bridge in a real web view: a page calls native commands and
// gets their replies and rejections back, extract_zip included.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "lib/commands.hpp"
#include "manifest/manifest.hpp"
#include "shell/app.hpp"

namespace {

namespace fs = std::filesystem;

// A one-entry stored zip archive holding `name` with `data`.
std::string stored_zip(const std::string& name, const std::string& data) {
    auto le = [](std::string& out, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
    };
    std::uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size()));
    std::string local, central, end;
    le(local, 0x04034b50, 4), le(local, 20, 2), le(local, 0, 2), le(local, 0, 2), le(local, 0, 4);
    le(local, crc, 4), le(local, std::uint32_t(data.size()), 4), le(local, std::uint32_t(data.size()), 4);
    le(local, std::uint32_t(name.size()), 2), le(local, 0, 2);
    local += name + data;
    le(central, 0x02014b50, 4), le(central, 0x0314, 2), le(central, 20, 2), le(central, 0, 2), le(central, 0, 2);
    le(central, 0, 4), le(central, crc, 4), le(central, std::uint32_t(data.size()), 4);
    le(central, std::uint32_t(data.size()), 4), le(central, std::uint32_t(name.size()), 2), le(central, 0, 2);
    le(central, 0, 2), le(central, 0, 2), le(central, 0, 2), le(central, 0100644u << 16, 4), le(central, 0, 4);
    central += name;
    le(end, 0x06054b50, 4), le(end, 0, 2), le(end, 0, 2), le(end, 1, 2), le(end, 1, 2);
    le(end, std::uint32_t(central.size()), 4), le(end, std::uint32_t(local.size()), 4), le(end, 0, 2);
    return local + central + end;
}

TEST(BridgeDeathTest, PageCallsNativeCommandsAndSeesRepliesAndRejections) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The death test runs this body again in a child process, which must find
    // the same paths.
    fs::path dir = fs::temp_directory_path() / "halvet-bridge-test";
    fs::create_directories(dir);
    std::ofstream(dir / "game.zip", std::ios::binary) << stored_zip("bin/game.sh", "echo hi\n");
    const std::string archive = (dir / "game.zip").string(), dest = (dir / "out").string();

    std::string page = R"(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
(async () => {
  const call = async (cmd, args) => {
    try { return ["ok", await window.__HALVET__.invoke(cmd, args)]; } catch (e) { return ["err", e]; }
  };
  const results = [
    await call("extract_zip", {archivePath: ")" + archive + R"(", destDir: ")" + dest + R"("}),
    await call("extract_zip", {archivePath: ")" + archive + R"("}),
    await call("extract_zip", {archivePath: "/nonexistent/a.zip", destDir: "/tmp/x"}),
    await call("no_such_command", {}),
  ];
  await window.__HALVET__.invoke("report", results);
})();
</script></body></html>)";

    EXPECT_EXIT(
        {
            shell::Manifest manifest = manifest::build(manifest::embedded_assets());
            manifest.assets.get = [page](std::string_view path) -> std::optional<std::string> {
                if (path == "/index.html") return page;
                return std::nullopt;
            };
            shell::Builder builder;
            builder.invoke_handler([](shell::Invocation& invocation) {
                if (invocation.command == "report") {
                    std::fprintf(stderr, "report: %s\n", invocation.payload.dump().c_str());
                    std::fflush(stderr);
                    std::_Exit(0);
                }
                return halvet::handle_command(invocation);
            });
            (void)std::move(builder).run(std::move(manifest));
            std::exit(3);
        },
        testing::ExitedWithCode(0),
        R"re(report: \[\["ok",null\],)re"
        R"re(\["err","invalid args `destDir` for command `extract_zip`: command extract_zip missing required key destDir"\],)re"
        R"re(\["err","No such file or directory \(os error 2\)"\],)re"
        R"re(\["err","Command no_such_command not found"\]\])re");

    std::ifstream extracted(fs::path(dest) / "bin/game.sh");
    std::string content((std::istreambuf_iterator<char>(extracted)), {});
    EXPECT_EQ(content, "echo hi\n");
    EXPECT_EQ(fs::status(fs::path(dest) / "bin/game.sh").permissions() & fs::perms::all,
              fs::perms(0644));
    fs::remove_all(dir);
}

}  // namespace
