// Real launches of the guard probe: a primary instance and later launches,
// the start-up decision table, and the console output on and off terminals.
// The probe needs a display (ctest runs under Xvfb) but opens no window.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "single-window/desktop.hpp"
#include "support.hpp"

// The test's own environment is copied into each child's before the launch's overrides are
// applied.
extern char** environ;

namespace single_window {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// StoppedTerminal: a terminal whose output is suspended and whose writes do
// not wait, so every write to it fails.
enum class Sink { File, Terminal, StoppedTerminal };

// Launch options for one probe. The designated initializers in the tests must follow this member
// order.
struct Launch {
    std::vector<std::string> args = {};
    std::map<std::string, std::string> env = {};
    Sink out = Sink::File;
    Sink err = Sink::File;
    // When set, the child changes into this directory before exec and exits with 126 if it cannot.
    std::optional<fs::path> cwd = std::nullopt;
    bool without_dac_override = false;  // root would write anywhere otherwise
};

struct Finished {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
};

// Where one standard stream of a child goes: an anonymous file or a pty.
struct Capture {
    // parent is the end the test reads. child becomes the probe's stream through dup2 and is
    // closed in the parent after the fork.
    common::UniqueFd parent, child;
    bool terminal = false;

    // Both terminal sinks get a pty; only File uses an anonymous memory file.
    explicit Capture(Sink sink) : terminal(sink != Sink::File) {
        if (terminal) {
            int master, slave;
            // A test without its pty cannot go on, so the whole binary aborts.
            if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) std::abort();
            parent.reset(master);
            child.reset(slave);
            ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
            // Output on the slave is suspended, and the nonblocking flag set on it is shared by
            // the copies the child gets through dup2, so the child's writes fail instead of
            // waiting.
            if (sink == Sink::StoppedTerminal) {
                ::tcflow(slave, TCOOFF);
                ::fcntl(slave, F_SETFL, ::fcntl(slave, F_GETFL) | O_NONBLOCK);
            }
        } else {
            // The dup shares the file offset with parent, so finish reads with pread from offset
            // zero rather than from wherever the child's writes left it.
            parent.reset(::memfd_create("capture", 0));
            child.reset(::dup(parent.get()));
        }
    }
    // Terminals must be drained while the child runs; files are read at the end.
    void drain(std::string& into) {
        if (!terminal) return;
        char buf[4096];
        // Reading stops at the first call that returns no bytes, which includes the error a
        // nonblocking empty master gives.
        for (ssize_t n; (n = ::read(parent.get(), buf, sizeof buf)) > 0;) into.append(buf, static_cast<std::size_t>(n));
    }
    std::string finish(std::string so_far) {
        if (terminal) {
            // A last drain picks up what reached the pty after the child ended.
            drain(so_far);
            std::erase(so_far, '\r');  // the pty turns "\n" into "\r\n"
            return so_far;
        }
        std::string bytes;
        char buf[4096];
        // Each pread starts where the bytes read so far end, so the loop walks the file from its
        // start to its end.
        for (ssize_t n; (n = ::pread(parent.get(), buf, sizeof buf, static_cast<off_t>(bytes.size()))) > 0;)
            bytes.append(buf, static_cast<std::size_t>(n));
        return bytes;
    }
};

class Process {
public:
    // The argument and environment vectors are built before fork, so the child only rewires
    // streams and directory before execve.
    explicit Process(const Launch& launch) : out_(launch.out), err_(launch.err) {
        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const auto eq = entry.find('=');
            if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        // Each key in launch.env replaces the inherited value of the same name.
        for (const auto& [key, value] : launch.env) env[key] = value;
        // argv[0] is the probe's path, which is why the payloads the tests decode list
        // GUARD_PROBE_PATH first.
        std::vector<std::string> env_strings, args{GUARD_PROBE_PATH};
        for (const auto& [key, value] : env) env_strings.push_back(key + "=" + value);
        args.insert(args.end(), launch.args.begin(), launch.args.end());
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        for (auto& e : env_strings) envp.push_back(e.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);

        pid_ = ::fork();
        if (pid_ == 0) {
            // Standard input comes from /dev/null, so any read by the probe sees end of file at
            // once.
            const int null_in = ::open("/dev/null", O_RDONLY);
            ::dup2(null_in, 0);
            ::dup2(out_.child.get(), 1);
            ::dup2(err_.child.get(), 2);
            if (launch.cwd && ::chdir(launch.cwd->c_str()) != 0) ::_exit(126);
            // Taking both capabilities out of the bounding set means that after execve even root
            // lacks them, so directory permissions apply.
            if (launch.without_dac_override) {
                ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
                ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
            }
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        // The parent drops its copies of the child ends, leaving the probe's streams held by the
        // child alone.
        out_.child.reset();
        err_.child.reset();
    }
    ~Process() {
        // A child that was never finished is killed and reaped, so no probe outlives its test.
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    bool running() {
        if (reaped_) return false;
        int status;
        // With WNOHANG, waitpid returns 0 while the child still runs.
        return ::waitpid(pid_, &status, WNOHANG) == 0;
    }
    Finished finish() {
        Finished done;
        std::string out, err;
        const auto deadline = std::chrono::steady_clock::now() + 60s;  // only against a hang
        for (;;) {
            // Terminals are drained on every pass, so the pty's buffer keeps room for the child's
            // writes while it runs.
            out_.drain(out);
            err_.drain(err);
            int status;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                // A child ended by signal 9 reports 128 + 9 = 137.
                done.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            // On the deadline the child is killed and status stays -1, which no expected status
            // equals.
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                reaped_ = true;
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        done.out = out_.finish(std::move(out));
        done.err = err_.finish(std::move(err));
        return done;
    }

private:
    Capture out_, err_;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

class GuardProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // Without a display every test fails at once, with this hint.
        if (!std::getenv("DISPLAY")) GTEST_FAIL() << "the guard probe needs a display; run under xvfb-run";
    }

    swtest::TempDir tmp;
    swtest::ScopedTmpdir scoped{tmp.path().string()};
    // A unique name keeps each test's socket and PID file apart. pid_file is computed from it
    // after scoped has set TMPDIR, because members initialize in declaration order.
    std::string name = swtest::unique_product_name("Probe");
    fs::path pid_file = pid_file_path(name);

    // Each launch gets the test's TMPDIR, the name, and a marker path. start_primary waits for the
    // primary's marker, and the later launches' markers must stay absent.
    std::map<std::string, std::string> env(const std::string& marker = "unused-marker") const {
        return {{"TMPDIR", tmp.path().string()},
                {"GUARD_PROBE_NAME", name},
                {"GUARD_PROBE_MARKER", (tmp.path() / marker).string()}};
    }

    // A primary instance that has finished its set-up.
    std::unique_ptr<Process> start_primary(std::map<std::string, std::string> extra = {}) {
        Launch launch{.env = env("primary-ready")};
        // std::map::merge leaves keys already present untouched, so extra can add variables but
        // cannot replace TMPDIR, the name or the marker.
        launch.env.merge(extra);
        auto primary = std::make_unique<Process>(launch);
        // Waiting also ends if the primary exits, so a failed start-up does not cost the full
        // timeout.
        wait_for([&] { return fs::exists(tmp.path() / "primary-ready") || !primary->running(); });
        EXPECT_TRUE(primary->running()) << "the primary ended during start-up";
        return primary;
    }

    template <class Done>
    static void wait_for(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;  // only against a hang
        while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    }

    // The two notices differ in quoting as well as in the id: single quotes with an id, backticks
    // without.
    std::string notice_with_id(pid_t id) const {
        return "Detected existing process '" + name + "' (pid " + std::to_string(id) +
               "): focusing the existing window and exiting.\n";
    }
    std::string notice_without_id() const {
        return "Detected existing process `" + name + "`: focusing the existing window and exiting.\n";
    }
};

TEST_F(GuardProcess, LaterLaunchHandsItsLaunchToTheRunningPrimaryAndEnds) {
    // 2147483647 is above any process id Linux hands out. The primary clears that record and
    // writes its own id, as the next check shows.
    swtest::write_file(pid_file, "2147483647");  // stale: the primary's clean-up clears it
    const fs::path log = tmp.path() / "activations";
    auto primary = start_primary({{"GUARD_PROBE_LOG", log.string()}});
    ASSERT_EQ(swtest::read_file(pid_file), std::to_string(primary->pid()));

    const fs::path cwd = tmp.path() / "launched from";
    fs::create_directory(cwd);
    // With both streams on terminals the notice goes to stderr. cwd gives the payload a directory
    // name with a space.
    Process later(Launch{.args = {"--from-test", "two words"},
                         .env = env("later-ready"),
                         .out = Sink::Terminal,
                         .err = Sink::Terminal,
                         .cwd = cwd});
    const pid_t later_pid = later.pid();
    const Finished done = later.finish();
    EXPECT_EQ(done.status, 0);
    EXPECT_EQ(done.err, notice_with_id(primary->pid()));
    EXPECT_EQ(done.out, "");
    EXPECT_FALSE(fs::exists(tmp.path() / "later-ready")) << "no facility after the guard was set up";

    // The log line is complete only once its newline is written, so the test waits for that.
    wait_for([&] { return swtest::read_file(log).value_or("").ends_with("\n"); });
    const std::string line = swtest::read_file(log).value_or("");
    ASSERT_TRUE(line.starts_with("main ")) << "the callback runs on the main thread: " << line;
    const ActivationPayload expected{
        name, static_cast<std::uint32_t>(later_pid), {GUARD_PROBE_PATH, "--from-test", "two words"}, cwd.string()};
    // substr(5) drops "main ". The payload must carry the later launch's id, its whole argv with
    // the probe path first, and the directory it started in.
    EXPECT_EQ(decode_activation_payload(line.substr(5)), expected) << line;

    EXPECT_TRUE(primary->running());
    EXPECT_EQ(swtest::read_file(pid_file), std::to_string(primary->pid()));
}

TEST_F(GuardProcess, NoticeGoesToTheFirstTerminalAmongStderrAndStdout) {
    auto primary = start_primary();
    struct Case {
        Sink err, out;
        bool on_err, on_out;
    };
    // stderr is used when it is a terminal and stdout only when stderr is not one; with neither,
    // nothing is printed. Every launch ends with 0 either way.
    const Case cases[] = {
        {Sink::Terminal, Sink::Terminal, true, false},
        {Sink::File, Sink::Terminal, false, true},
        {Sink::Terminal, Sink::File, true, false},
        {Sink::File, Sink::File, false, false},  // no terminal: nothing at all
    };
    for (const auto& c : cases) {
        Process later(Launch{.env = env(), .out = c.out, .err = c.err});
        const Finished done = later.finish();
        EXPECT_EQ(done.status, 0);
        EXPECT_EQ(done.err, c.on_err ? notice_with_id(primary->pid()) : "");
        EXPECT_EQ(done.out, c.on_out ? notice_with_id(primary->pid()) : "");
    }
    EXPECT_TRUE(primary->running());
    EXPECT_EQ(swtest::read_file(pid_file), std::to_string(primary->pid()));
}

// Who holds the socket name when a launch starts, and what the PID file says.
enum class Holder { Accepting, Refusing };
enum class Recorded { Missing, Stale, Garbage, NotText, LiveSameProgram, LiveOtherProgram };

struct DecisionCase {
    const char* label;
    Holder holder;
    Recorded recorded;
    int status;
    bool notice_has_id;     // duplicate launches only
    bool pid_file_remains;  // unchanged if it remains
};

class StartUpDecision : public GuardProcess, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(StartUpDecision, SendsReadsAndDecides) {
    const DecisionCase& c = GetParam();

    common::UniqueFd holder;
    if (c.holder == Holder::Accepting) {
        // bind_listener gives a listening socket, so the launch's connection queues there and its
        // line can be read after the launch ends.
        holder = std::move(*bind_listener(name));
    } else {
        // Bound to the name but never listening: every connection is refused.
        holder.reset(swtest::bind_without_listening(socket_name(name)));
    }

    std::unique_ptr<Process> live;
    pid_t other_pid = -1;
    switch (c.recorded) {
        case Recorded::Missing: break;
        case Recorded::Stale: {
            const pid_t gone = ::fork();
            if (gone == 0) ::_exit(0);
            ::waitpid(gone, nullptr, 0);
            swtest::write_file(pid_file, std::to_string(gone));
            break;
        }
        case Recorded::Garbage: swtest::write_file(pid_file, "abc"); break;
        case Recorded::NotText: swtest::write_file(pid_file, "12\xFF"); break;
        case Recorded::LiveSameProgram:
            // A second probe launched with GUARD_PROBE_SLEEP stays alive as a process of the same
            // executable.
            live = std::make_unique<Process>(Launch{.env = {{"GUARD_PROBE_SLEEP", "1"}}});
            // The id is recorded only once /proc shows the probe binary, not the test binary that
            // forked it, so the launch sees a live process of its own program.
            wait_for([&] {
                std::error_code ec;
                return fs::read_symlink("/proc/" + std::to_string(live->pid()) + "/exe", ec) ==
                       fs::canonical(GUARD_PROBE_PATH);
            });
            swtest::write_file(pid_file, std::to_string(live->pid()));
            break;
        case Recorded::LiveOtherProgram:
            other_pid = ::fork();
            if (other_pid == 0) {
                ::execl("/bin/sleep", "sleep", "1000", nullptr);
                ::_exit(127);
            }
            // Waiting for sleep to appear ensures the recorded id names another program rather
            // than a forked copy of the test.
            wait_for([&] {
                std::error_code ec;
                return fs::read_symlink("/proc/" + std::to_string(other_pid) + "/exe", ec).filename() == "sleep";
            });
            swtest::write_file(pid_file, std::to_string(other_pid));
            break;
    }
    // The record is kept as it was before the launch, to compare with whatever remains afterwards.
    const auto recorded_before = swtest::read_file(pid_file);

    // stderr on a terminal lets any notice or warning reach the checks below.
    Process launch(Launch{.args = {"again"}, .env = env("later-ready"), .err = Sink::Terminal});
    const pid_t launch_pid = launch.pid();
    const Finished done = launch.finish();
    if (other_pid > 0) {
        ::kill(other_pid, SIGKILL);
        ::waitpid(other_pid, nullptr, 0);
    }

    EXPECT_EQ(done.status, c.status) << done.err;
    EXPECT_EQ(done.out, "");
    EXPECT_FALSE(fs::exists(tmp.path() / "later-ready")) << "no facility after the guard was set up";
    // An unreadable file is left alone and only a terminal hears of it.
    const std::string warning = c.recorded == Recorded::NotText
                                    ? "Warning: failed to read PID file: stream did not contain valid UTF-8: " +
                                          pid_file.string() + "\n"
                                    : "";
    // A live primary of this program on record gives the notice with its id. Otherwise a
    // successful launch gives the notice without one, and a failing launch names the single-window
    // guard and the address-in-use error.
    if (c.status == 0) {
        EXPECT_EQ(done.err, warning + (c.notice_has_id ? notice_with_id(live->pid()) : notice_without_id()));
    } else {
        EXPECT_NE(done.err.find("single-window"), std::string::npos) << done.err;
        EXPECT_NE(done.err.find("Address already in use (os error 98)"), std::string::npos) << done.err;
    }
    // The record remains, byte for byte, only when it was unreadable or named a live primary. The
    // others are removed, and no launch writes a record of its own.
    EXPECT_EQ(fs::exists(pid_file), c.pid_file_remains);
    if (c.pid_file_remains) {
        EXPECT_EQ(swtest::read_file(pid_file), recorded_before);
    }

    if (c.holder == Holder::Accepting) {
        // The launch's line is waiting in the holder's queue.
        pollfd ready{holder.get(), POLLIN, 0};
        // The launch has already ended, so a zero timeout suffices: its connection is waiting or
        // absent.
        ASSERT_EQ(::poll(&ready, 1, 0), 1);
        common::UniqueFd peer(::accept(holder.get(), nullptr, nullptr));
        std::string line(4096, '\0');
        // A failed read counts as an empty line, which the decode check then reports.
        line.resize(static_cast<std::size_t>(std::max<ssize_t>(::read(peer.get(), line.data(), line.size()), 0)));
        const auto payload = decode_activation_payload(line);
        ASSERT_TRUE(payload) << line;
        EXPECT_EQ(payload->processName, name);
        EXPECT_EQ(payload->pid, static_cast<std::uint32_t>(launch_pid));
        EXPECT_EQ(payload->argv, (std::vector<std::string>{GUARD_PROBE_PATH, "again"}));
    }
}

// gtest shows a row by its label instead of by its bytes.
void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.label; }

// Against an accepting holder every launch hands over and ends with 0. Against a refusing one it
// ends with 101, unless a live primary of this program is recorded. The last argument names each
// instance after its label.
INSTANTIATE_TEST_SUITE_P(
    Table, StartUpDecision,
    ::testing::Values(
        DecisionCase{"AcceptingNoRecord", Holder::Accepting, Recorded::Missing, 0, false, false},
        DecisionCase{"AcceptingGarbageRecord", Holder::Accepting, Recorded::Garbage, 0, false, false},
        DecisionCase{"AcceptingUnreadableRecord", Holder::Accepting, Recorded::NotText, 0, false, true},
        DecisionCase{"AcceptingOtherProgramRecorded", Holder::Accepting, Recorded::LiveOtherProgram, 0, false, false},
        DecisionCase{"AcceptingLivePrimaryRecorded", Holder::Accepting, Recorded::LiveSameProgram, 0, true, true},
        DecisionCase{"RefusingNoRecord", Holder::Refusing, Recorded::Missing, 101, false, false},
        DecisionCase{"RefusingStaleRecord", Holder::Refusing, Recorded::Stale, 101, false, false},
        DecisionCase{"RefusingOtherProgramRecorded", Holder::Refusing, Recorded::LiveOtherProgram, 101, false, false},
        DecisionCase{"RefusingLivePrimaryRecorded", Holder::Refusing, Recorded::LiveSameProgram, 0, true, true}),
    [](const auto& info) { return std::string(info.param.label); });

// Launches that fail: the notice cannot be written, or the guard cannot be
// set up. Each ends with 101 before any later facility, and none leaves a
// PID file of its own behind.
enum class Failure { None, UnwritableTemporaryDirectory, NameTooLongForTheSocket };

struct FailureCase {
    const char* label;
    bool primary_running;  // the launch is a later one, handing over to it
    Sink out, err;
    Failure failure;
    std::vector<std::string> err_holds;  // each somewhere in stderr
    const char* err_exactly;             // null: not pinned
    bool frees_the_name;
};

class StartUpFailure : public GuardProcess, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StartUpFailure, EndsWith101) {
    const FailureCase& c = GetParam();
    std::unique_ptr<Process> primary;
    if (c.primary_running) primary = start_primary();
    Launch launch{.out = c.out, .err = c.err};
    switch (c.failure) {
        case Failure::None: break;
        case Failure::UnwritableTemporaryDirectory:
            // With read and execute only, the directory can be searched, but no PID file can be
            // created in it.
            fs::permissions(tmp.path(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                            fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
            launch.without_dac_override = true;  // root would write anywhere otherwise
            break;
        case Failure::NameTooLongForTheSocket:
            // Padding makes the normalized name 81 bytes, so the socket name is 27 + 81 = 108
            // bytes, one more than fits.
            name += std::string(81 - normalized_process_name(name).size(), 'x');
            // pid_file was computed from the old name at construction and must follow the padded
            // one.
            pid_file = pid_file_path(name);
            break;
    }
    // env is built after the padding so that the probe receives the padded name.
    launch.env = env("later-ready");

    Process process(launch);
    const Finished done = process.finish();
    EXPECT_EQ(done.status, 101) << done.err;
    for (const auto& part : c.err_holds) EXPECT_NE(done.err.find(part), std::string::npos) << done.err;
    if (c.err_exactly) {
        EXPECT_EQ(done.err, c.err_exactly);
    }
    EXPECT_EQ(done.out, "");
    EXPECT_FALSE(fs::exists(tmp.path() / "later-ready")) << "no facility after the guard";
    // A later launch that fails must leave the primary and its record untouched; a would-be
    // primary must leave no record at all.
    if (primary) {
        EXPECT_TRUE(primary->running());
        EXPECT_EQ(swtest::read_file(pid_file), std::to_string(primary->pid()));
    } else {
        EXPECT_FALSE(fs::exists(pid_file));
    }
    // After a failure the name can be bound again.
    if (c.frees_the_name) {
        EXPECT_TRUE(bind_listener(name)) << "the failed launch gave the socket name back";
    }
}

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.label; }

// In the first row stderr is a file, so the notice goes to the stopped stdout. It fails there, and
// that failure is written in full to the stderr file. In the second row the notice goes to the
// stopped stderr, so no text can be pinned.
INSTANTIATE_TEST_SUITE_P(
    Table, StartUpFailure,
    ::testing::Values(
        FailureCase{"NoticeToAStoppedStdout",
                    true,
                    Sink::StoppedTerminal,
                    Sink::File,
                    Failure::None,
                    {},
                    "failed printing to stdout: Resource temporarily unavailable (os error 11)\n",
                    false},
        // The report itself cannot reach a failing stderr; the status still tells.
        FailureCase{
            "NoticeToAStoppedStderr", true, Sink::Terminal, Sink::StoppedTerminal, Failure::None, {}, nullptr, false},
        FailureCase{"UnwritableTemporaryDirectory",
                    false,
                    Sink::File,
                    Sink::File,
                    Failure::UnwritableTemporaryDirectory,
                    {"single-window", "Permission denied (os error 13)"},
                    nullptr,
                    true},
        FailureCase{"ProductNameTooLongForTheSocketNamespace",
                    false,
                    Sink::File,
                    Sink::File,
                    Failure::NameTooLongForTheSocket,
                    {"local socket name length exceeds capacity of sun_path of sockaddr_un"},
                    nullptr,
                    false}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace single_window
