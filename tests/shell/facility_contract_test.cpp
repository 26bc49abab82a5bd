// The facilities as one contract: the shell's table of facilities, which
// commands may be answered off the main thread, the path join against the
// cases it shares with the bridge script and the interface's fake bridge,
// and the README's account of the granted commands that do not exist.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "../support/facility_call.hpp"
#include "manifest/access_table.hpp"
#include "shell/core/builtin_facilities.hpp"
#include "shell/facilities.hpp"
#include "shell/page_lane/wire.hpp"

namespace {

using Json = nlohmann::json;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every facility of the shell, as the table makes it.
std::vector<shell::Facility> all_facilities() {
    std::vector<shell::Facility> all;
    for (const auto& entry : shell::facilities::shell_facilities())
        all.push_back(shell::facilities::build_facility(entry));
    return all;
}

TEST(FacilityTable, EachEntryMakesTheFacilityItNamesAndTheBuiltInsComeFirst) {
    auto entries = shell::facilities::shell_facilities();
    std::set<std::string_view> names;
    bool registered_seen = false;
    for (const auto& entry : entries) {
        EXPECT_EQ(shell::facilities::build_facility(entry).name, entry.name);
        EXPECT_TRUE(names.insert(entry.name).second) << entry.name << " twice";
        EXPECT_FALSE(entry.built_in && registered_seen) << entry.name << " listed among the registered ones";
        registered_seen = registered_seen || !entry.built_in;
        // An application may not take a built-in name, and may take the others.
        EXPECT_EQ(shell::make_facility(std::string(entry.name)).has_value(), !entry.built_in) << entry.name;
    }
    std::vector<std::string> made;
    for (const auto& facility : shell::facilities::builtin_facilities()) made.push_back(facility.name);
    std::vector<std::string> listed;
    for (const auto& entry : entries)
        if (entry.built_in) listed.emplace_back(entry.name);
    EXPECT_EQ(made, listed);
}

// The commands answered off the main thread: in the page's order every file
// command, so that all of a page's file calls take effect in the order it
// sent them; on the thread that reads the calls only pure text work, which
// holds the next call up for no time. The page answers by itself only
// commands of that second kind (else it would answer what the launcher keeps
// to the main thread or asks the file system).
TEST(FacilityTable, CommandsAnsweredOffTheMainThread) {
    std::map<shell::Runs, std::set<std::string>> where;
    for (const auto& facility : all_facilities())
        for (const auto& [name, command] : facility.commands)
            if (command.runs != shell::Runs::OnMainThread)
                where[command.runs].insert("plugin:" + facility.name + "|" + name);
    std::set<std::string> file_commands;
    for (const auto& [name, command] : shell::facilities::fs().commands) file_commands.insert("plugin:fs|" + name);
    EXPECT_EQ(where[shell::Runs::InPageOrder], file_commands);
    EXPECT_EQ(where[shell::Runs::OnReadingThread], std::set<std::string>{"plugin:path|join"});
    for (const char* command : shell::lane::kAnsweredInPage)
        EXPECT_TRUE(where[shell::Runs::OnReadingThread].contains(command)) << command;
}

TEST(PathFacility, JoinsAsTheSharedCasesSay) {
    Json table = Json::parse(read_file(HALVET_SOURCE_DIR "/tests/shared/path_join_cases.json"));
    ASSERT_FALSE(table["cases"].empty());
    auto core = std::make_shared<shell::AppCore>();
    shell::App app{core};
    shell::Facility path = shell::facilities::path_builtin();
    for (const auto& entry : table["cases"]) {
        auto answer = test_support::call(app, path, {.command = "join", .payload = entry["args"]});
        if (entry.value("refused", false)) {
            EXPECT_EQ(answer.status, 400) << entry;
            EXPECT_EQ(answer.error(), "invalid args `paths` for command `plugin:path|join`: expected a list of strings")
                << entry;
        } else {
            ASSERT_TRUE(answer.ok()) << entry << ": " << answer.body;
            EXPECT_EQ(answer.value(), entry["joined"]) << entry;
        }
    }
}

// The README's items under "These are granted by the access table but
// answer ...": "- `facility`: `command`, `command`; notes" per facility.
std::set<std::string> readme_absent_commands() {
    std::string readme = read_file(HALVET_SOURCE_DIR "/README.md");
    const std::string heading = "but answer \"Command ... not found\":\n";
    auto start = readme.find(heading);
    if (start == std::string::npos) return {};
    std::istringstream lines(readme.substr(start + heading.size()));
    std::set<std::string> commands;
    std::string facility, line;
    bool listing = false;  // still in the item's list of commands
    while (std::getline(lines, line) && line.starts_with("  ")) {
        if (line.starts_with("  - `")) {
            facility = line.substr(5, line.find('`', 5) - 5);
            line = line.substr(line.find(':'));
            listing = true;
        }
        for (std::size_t at = 0; listing && at < line.size(); ++at) {
            if (line[at] == ';' || line[at] == '.') listing = false;
            if (line[at] != '`' || !listing) continue;
            auto end = line.find('`', at + 1);
            commands.insert("plugin:" + facility + "|" + line.substr(at + 1, end - at - 1));
            at = end;
        }
    }
    return commands;
}

TEST(Readme, ListsExactlyTheGrantedCommandsThatDoNotExist) {
    std::set<std::string> absent;
    for (const auto& [command, grants] : manifest::access_table().allowed)
        if (command.starts_with("plugin:")) absent.insert(command);
    for (const auto& facility : all_facilities())
        for (const auto& [name, command] : facility.commands) absent.erase("plugin:" + facility.name + "|" + name);
    std::set<std::string> listed = readme_absent_commands();
    ASSERT_FALSE(listed.empty()) << "the README's list was not found";
    std::vector<std::string> unlisted, offered;
    std::ranges::set_difference(absent, listed, std::back_inserter(unlisted));
    std::ranges::set_difference(listed, absent, std::back_inserter(offered));
    EXPECT_EQ(unlisted, std::vector<std::string>{}) << "granted and absent, but not in the README's list";
    EXPECT_EQ(offered, std::vector<std::string>{}) << "in the README's list, but offered or not granted";
}

}  // namespace
