// extract_bench ARCHIVE DEST: runs the launcher's extraction job once and
// prints its wall time and peak resident memory.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "lib/extract_zip.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s ARCHIVE DEST\n", argv[0]);
        return 2;
    }
    // The job takes absolute paths beneath a data directory; here the whole
    // file system stands for it.
    namespace fs = std::filesystem;
    shell::DataDirectory root;
    shell::name_data_directory(root, "/");
    const std::string archive = fs::absolute(argv[1]).string(), dest = fs::absolute(argv[2]).string();
    const auto start = std::chrono::steady_clock::now();
    auto done = halvet::extract_zip_job(root, archive, dest);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (!done) {
        std::fprintf(stderr, "error: %s\n", done.error().c_str());
        return 1;
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // ru_maxrss is in KiB on Linux.
    std::printf("seconds %.3f\npeak_rss_kib %ld\n", elapsed.count(), usage.ru_maxrss);
    return 0;
}
