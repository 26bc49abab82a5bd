/*
 * Builds the manifest from the embedded assets on a thread of its own with an 8 MiB stack, then
 * runs a shell builder loaded with the facilities and the native-command handler. The manifest
 * thread and its caller share one ManifestJob: the thread moves the assets out and fills either
 * the manifest or a failure text, and the caller reads the job only after pthread_join. Whenever
 * the builder's run returns, the process ends with status 101 after a report on stderr.
 */
#include "lib/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>

#include "common/os_error.hpp"
#include "lib/commands.hpp"
#include "manifest/launcher_manifest.hpp"
#include "shell/facilities.hpp"
#include "single-window/single_window.hpp"

namespace halvet {

namespace {

// Passed whole into failure reports, but cut to 15 bytes when set as the thread's name.
constexpr const char* kManifestThreadName = "generated vesko context creation";
// 8 * 1024 * 1024 = 8,388,608 bytes.
constexpr std::size_t kManifestThreadStack = std::size_t{8} * 1024 * 1024;

// A failure report: the failing thread, where, and the message.
[[noreturn]] void fail(const char* thread, const char* where, const std::string& message) {
    std::fprintf(stderr, "thread '%s' panicked at %s:\n%s\n", thread, where, message.c_str());
    std::fflush(stderr);
    // _Exit runs no atexit handlers or static destructors, so stderr is flushed by hand first.
    std::_Exit(101);
}

// When manifest::build throws, `manifest` stays empty; the caller tests that, not `failure`, to
// tell the outcome.
struct ManifestJob {
    shell::AssetSource assets;
    std::optional<shell::Manifest> manifest;
    std::string failure;
};

// Has the signature pthread_create requires; `data` points at the caller's ManifestJob, which
// outlives the thread because the caller joins it.
void* build_manifest(void* data) {
    auto* job = static_cast<ManifestJob*>(data);
    // Linux keeps 15 bytes of a thread's name; the report carries it whole.
    pthread_setname_np(pthread_self(), std::string(kManifestThreadName).substr(0, 15).c_str());
    // An exception leaving a thread's start routine would call std::terminate, so every exception
    // is caught and kept as text.
    try {
        job->manifest = manifest::build(std::move(job->assets));
    } catch (const std::exception& error) {
        job->failure = error.what();
    } catch (...) {
        // Exceptions not derived from std::exception carry no message, so a fixed text stands in.
        job->failure = "Box<dyn Any>";
    }
    return nullptr;
}

// Builds the manifest on a thread of its own with an 8 MiB stack.
shell::Manifest manifest_on_its_thread() {
    ManifestJob job{.assets = manifest::embedded_assets()};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kManifestThreadStack);
    pthread_t thread;
    int error = pthread_create(&thread, &attributes, build_manifest, &job);
    // Destroying the attributes after pthread_create does not affect the thread already made.
    pthread_attr_destroy(&attributes);
    // pthread_create returns its error number rather than setting errno, so that number is what
    // gets turned into text.
    if (error != 0)
        fail("main", __FILE__, std::string("unable to create thread with 8MiB stack: ") + common::os_error_text(error));
    // Joining makes the thread's writes to `job` visible here before they are read.
    pthread_join(thread, nullptr);
    if (!job.manifest) {
        std::fprintf(stderr, "thread '%s' panicked at %s:\n%s\n", kManifestThreadName, "manifest/manifest.cpp",
                     job.failure.c_str());
        std::fputs("the generated Vesko `Context` panicked during creation\n", stderr);
        std::fflush(stderr);
        std::_Exit(101);
    }
    return std::move(*job.manifest);
}

}  // namespace

void run() {
    shell::Builder builder;
    builder
        .facility(
            shell::facilities::single_instance([](shell::App&, const std::vector<std::string>&, const std::string&) {}))
        .facility(shell::facilities::updater())
        .facility(shell::facilities::process())
        .facility(shell::facilities::fs())
        .facility(shell::facilities::dialog())
        .facility(shell::facilities::http())
        .facility(shell::facilities::shell())
        .facility(shell::facilities::notification())
        .facility(single_window::init_with(single_window::Config{}))
        .facility(shell::facilities::cli())
        .facility(shell::facilities::os())
        .setup([](shell::App&) -> std::expected<void, std::string> { return {}; })
        .invoke_handler(handle_command, is_native_command);

    shell::Manifest manifest = manifest_on_its_thread();
    auto ran = std::move(builder).run(std::move(manifest));
    if (!ran && ran.error().stage == shell::RunFailure::Stage::Ready) {
        std::fprintf(stderr, "Failed to setup app: %s\n", ran.error().message.c_str());
        // fflush(nullptr) flushes every open output stream, not just stderr.
        std::fflush(nullptr);
        std::_Exit(101);
    }
    // Also reached when the run succeeds, since the event loop ending is still treated as a
    // failure.
    fail("main", __FILE__,
         "error while running vesko application: " + (ran ? std::string("the event loop ended") : ran.error().message));
}

}  // namespace halvet
