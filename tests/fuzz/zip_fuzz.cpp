// libFuzzer target for the zip reader: the input is the archive file. Every
// entry is opened and read to its end, as the extraction job would.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zip/zip.hpp"

namespace {

// Decompression bombs are legal input; stop reading once this much came out
// so the fuzzer spends its time on parsing rather than inflating.
constexpr std::size_t kOutputBudget = 16u << 20;

common::UniqueFd archive_file(const std::uint8_t* data, std::size_t size) {
    common::UniqueFd fd(::memfd_create("zip-fuzz", MFD_CLOEXEC));
    if (!fd) return fd;
    while (size > 0) {
        const ssize_t n = ::write(fd.get(), data, size);
        if (n <= 0) return common::UniqueFd();
        data += n;
        size -= std::size_t(n);
    }
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto fd = archive_file(data, size);
    if (!fd) return 0;
    auto archive = zip::Archive::open(std::move(fd));
    if (!archive) return 0;

    static std::vector<std::byte> buffer(64 * 1024);
    std::size_t budget = kOutputBudget;
    for (std::size_t i = 0; i < archive->size() && budget > 0; ++i) {
        const zip::EntryInfo& info = archive->info(i);
        (void)zip::safe_relative_path(info.name);
        auto entry = archive->by_index(i);
        if (!entry) continue;
        // Alternate small and large reads so decoders get stopped mid-block
        // as well as fed whole.
        const std::size_t chunk = i % 2 ? 777 : buffer.size();
        while (budget > 0) {
            auto n = entry->read(std::span(buffer).first(std::min(chunk, budget)));
            if (!n || *n == 0) break;
            if (*n > chunk) __builtin_trap();  // read() must respect the span it was given
            budget -= *n;
        }
    }
    return 0;
}
