#include "lib/extract_zip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "common/io.hpp"
#include "common/os_error.hpp"
#include "common/unique_fd.hpp"
#include "shell/logic/beneath.hpp"
#include "zip/zip.hpp"

namespace halvet {

namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> io_failure(int err) { return std::unexpected(common::os_error_text(err)); }

// A failed step on the path `text`; a way out of the data directory or the
// destination is refused as a path outside.
std::unexpected<std::string> step_failure(const std::string& text, int err) {
    return std::unexpected(shell::beneath_failure_text(text, err));
}

// A path the page named, below the data directory. A NUL byte is refused
// first: the system calls would stop at it and see another path than the
// check. What the path's links and ".." lead to is left to the kernel.
std::expected<std::string, std::string> below_data_directory(const shell::DataDirectory& root,
                                                             const std::string& text) {
    if (text.find('\0') != std::string::npos) return std::unexpected(shell::forbidden(text));
    const fs::path path(text);
    auto relative = path.is_absolute() ? shell::below(path, root.path) : std::nullopt;
    if (!relative) return std::unexpected(shell::forbidden(text));
    return std::move(*relative);
}

// An entry's safe relative path as the kernel resolves it beneath the
// destination: its components joined by single slashes.
std::string beneath_destination(const fs::path& relative) {
    std::string joined;
    for (const fs::path& part : relative) {
        if (part.empty()) continue;  // a trailing separator
        if (!joined.empty()) joined += '/';
        joined += part.native();
    }
    return joined.empty() ? "." : joined;
}

// A directory with its missing parents (0o777 before the umask) beneath
// `start`; an existing directory is fine. A name already there that leads
// out is refused as a way out, not as an existing file.
template <class Start>
shell::Beneath<void> make_one(Start&& start, const std::string& relative) {
    auto made = shell::make_directory(start, relative, true, 0777);
    if (!made && made.error() == EEXIST)
        if (auto there = shell::open_beneath(start, relative, O_PATH | O_DIRECTORY); !there && there.error() == EXDEV)
            return std::unexpected(EXDEV);
    return made;
}

// As above; a directory named just before a "." or ".." on the way is made
// too and stays, so that the kernel can step through it.
template <class Start>
shell::Beneath<void> make_directories(Start&& start, const std::string& relative) {
    for (std::size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
        std::string_view next = std::string_view(relative).substr(slash + 1);
        next = next.substr(0, next.find('/'));
        if (next != "." && next != "..") continue;
        const std::string before = relative.substr(0, slash);
        if (auto last = shell::split_last(before).second; last == "." || last == "..") continue;
        if (auto made = make_one(start, before); !made) return made;
    }
    return make_one(start, relative);
}

std::expected<void, std::string> write_all(int fd, const std::byte* data, std::size_t size) {
    if (int error = common::write_all(fd, {reinterpret_cast<const char*>(data), size}))
        return io_failure(error == common::kWroteNothing ? EIO : error);
    return {};
}

// Entry contents pass through buffers of this size. Measured on a
// Deflate-heavy archive, 128 KiB decodes about a third faster than 8 KiB
// (fewer decoder calls, reads and writes) while the data still sits in the
// CPU cache for the CRC; larger buffers gained nothing.
constexpr std::size_t kCopyBuffer = std::size_t{128} * 1024;
// Buffers between the decoding and the writing thread, and steps that may
// wait for the writer: memory stays flat at about 1 MiB.
constexpr std::size_t kBuffers = 8;
constexpr std::size_t kMostWaitingSteps = 64;
// A thread that sleeps is woken once this much work waits for it, not for
// each step: waking a thread costs more than writing a small file.
constexpr std::size_t kWakeWriterAt = 4;

// The job's file work, done on a thread of its own one step behind the
// decoding: while the writer makes and fills the files of earlier entries,
// the job's thread reads and decodes the next ones. The writer takes the
// steps in the order they were handed over and stops at the first that
// fails, so the tree on disk and the failure reported are those of doing
// every step in turn; a failure of the decoding side is handed over as a
// step too, and counts only once every step before it was done.
class Writer {
public:
    explicit Writer(int dest) : dest_(dest), buffers_(kBuffers * kCopyBuffer) {
        for (std::size_t i = 0; i < kBuffers; ++i) free_.push_back(i);
        thread_ = std::thread([this] { work(); });
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        wake_writer_.notify_one();
        thread_.join();
    }

    // Each hand-over answers whether the writer still goes on; once it has
    // failed, the job stops decoding and takes its failure from finish().
    bool directory(std::string relative, std::string out_text) {
        return hand_over({Step::Kind::Directory, std::move(relative), std::move(out_text)});
    }
    bool open_file(std::string relative, std::string out_text) {
        return hand_over({Step::Kind::Open, std::move(relative), std::move(out_text)});
    }
    // A free buffer to decode into, waiting while the writer holds them
    // all; nothing once the writer has failed.
    std::optional<std::size_t> buffer() {
        std::unique_lock lock(mutex_);
        wait_for_writer(lock, [this] { return !free_.empty() || stopped(); });
        if (stopped()) return std::nullopt;
        std::size_t index = free_.back();
        free_.pop_back();
        return index;
    }
    std::span<std::byte> bytes(std::size_t index) { return {buffers_.data() + index * kCopyBuffer, kCopyBuffer}; }
    // The first `size` bytes of the buffer go to the open file; the writer
    // gives the buffer back once written.
    bool write(std::size_t index, std::size_t size) {
        Step step{Step::Kind::Write};
        step.buffer = index;
        step.size = size;
        return hand_over(std::move(step));
    }
    void give_back(std::size_t index) {
        std::lock_guard lock(mutex_);
        free_.push_back(index);
    }
    bool close_file(std::optional<std::uint32_t> mode) {
        Step step{Step::Kind::Close};
        step.mode = mode;
        return hand_over(std::move(step));
    }
    // A failure of the decoding side, in its place among the steps.
    void fail(std::string message) { hand_over({Step::Kind::Fail, {}, std::move(message)}); }

    // Waits until every step handed over is done; the first failure.
    std::expected<void, std::string> finish() {
        std::unique_lock lock(mutex_);
        wait_for_writer(lock, [this] { return steps_.empty() && !busy_; });
        if (crash_) std::rethrow_exception(crash_);
        if (failure_) return std::unexpected(*failure_);
        return {};
    }

private:
    struct Step {
        enum class Kind { Directory, Open, Write, Close, Fail } kind;
        std::string relative;  // beneath the destination
        std::string text;      // the output path as the page names it, or a failure's message
        std::size_t buffer = 0;
        std::size_t size = 0;
        std::optional<std::uint32_t> mode;
    };

    [[nodiscard]] bool stopped() const { return failure_.has_value() || crash_ != nullptr; }

    // The job's thread waits, under the lock, until `ready` holds; a writer
    // that sleeps on less than kWakeWriterAt steps is woken first.
    template <class Ready>
    void wait_for_writer(std::unique_lock<std::mutex>& lock, Ready ready) {
        if (ready()) return;
        if (writer_waiting_ && !steps_.empty()) wake_writer_.notify_one();
        job_waiting_ = true;
        wake_job_.wait(lock, ready);
        job_waiting_ = false;
    }

    bool hand_over(Step step) {
        std::unique_lock lock(mutex_);
        wait_for_writer(lock, [this] { return steps_.size() < kMostWaitingSteps || stopped(); });
        if (stopped()) {
            if (step.kind == Step::Kind::Write) free_.push_back(step.buffer);
            return false;
        }
        steps_.push_back(std::move(step));
        if (writer_waiting_ && steps_.size() >= kWakeWriterAt) wake_writer_.notify_one();
        return true;
    }

    // A job that waits is woken once the writer has caught up by half.
    [[nodiscard]] bool worth_waking_job() const {
        return job_waiting_ && ((steps_.size() <= kMostWaitingSteps / 2 && free_.size() >= kBuffers / 2) ||
                                steps_.empty() || stopped());
    }

    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (steps_.empty() && !closed_) {
                writer_waiting_ = true;
                wake_writer_.wait(lock, [this] { return !steps_.empty() || closed_; });
                writer_waiting_ = false;
            }
            if (steps_.empty()) return;
            Step step = std::move(steps_.front());
            steps_.pop_front();
            busy_ = true;
            lock.unlock();
            std::optional<std::string> failed;
            std::exception_ptr crashed;
            try {
                if (auto done = run(step); !done) failed = std::move(done.error());
            } catch (...) {
                crashed = std::current_exception();
            }
            lock.lock();
            busy_ = false;
            if (step.kind == Step::Kind::Write) free_.push_back(step.buffer);
            if (crashed && !stopped()) crash_ = crashed;
            if (failed && !stopped()) failure_ = std::move(failed);
            if (stopped()) {
                // Nothing after a failure runs; what waits is dropped.
                for (const Step& dropped : steps_)
                    if (dropped.kind == Step::Kind::Write) free_.push_back(dropped.buffer);
                steps_.clear();
            }
            if (worth_waking_job()) wake_job_.notify_one();
        }
    }

    std::expected<void, std::string> run(const Step& step) {
        switch (step.kind) {
            case Step::Kind::Directory:
                if (auto made = make_directories(dest_, step.relative); !made)
                    return step_failure(step.text, made.error());
                return {};
            case Step::Kind::Open: return open(step.relative, step.text);
            case Step::Kind::Write:
                return write_all(file_.get(), buffers_.data() + step.buffer * kCopyBuffer, step.size);
            case Step::Kind::Close:
                // A mode that cannot be applied is not a failure.
                if (step.mode) (void)::fchmod(file_.get(), mode_t(*step.mode & 07777));
                file_.reset();
                return {};
            case Step::Kind::Fail: return std::unexpected(step.text);
        }
        return {};
    }

    // The entry's parent directories, then its file, created or emptied
    // (0o666 before the umask). Most entries land where earlier ones made
    // the directories already, so the file is opened first; when that fails
    // the steps run in their order, and their own failure is the one told.
    std::expected<void, std::string> open(const std::string& relative, const std::string& out_text) {
        file_.reset();
        constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC;
        if (auto out = shell::open_beneath(dest_, relative, kFlags, 0666)) {
            file_ = std::move(*out);
            return {};
        }
        if (auto parent = shell::split_last(relative).first; parent != ".")
            if (auto made = make_directories(dest_, parent); !made) return step_failure(out_text, made.error());
        auto out = shell::open_beneath(dest_, relative, kFlags, 0666);
        if (!out) return step_failure(out_text, out.error());
        file_ = std::move(*out);
        return {};
    }

    const int dest_;
    std::vector<std::byte> buffers_;
    common::UniqueFd file_;  // the writer's only

    std::mutex mutex_;
    std::condition_variable wake_writer_, wake_job_;
    std::deque<Step> steps_;
    std::vector<std::size_t> free_;
    bool busy_ = false;
    bool closed_ = false;
    bool writer_waiting_ = false;
    bool job_waiting_ = false;
    std::optional<std::string> failure_;
    std::exception_ptr crash_;
    std::thread thread_;  // last: starts once everything above exists
};

// One file entry: its contents decoded into free buffers and handed over
// in order. False once the job is to stop.
bool extract_file(zip::Entry& entry, Writer& writer, std::string relative, std::string out_text) {
    if (!writer.open_file(std::move(relative), std::move(out_text))) return false;
    for (;;) {
        auto index = writer.buffer();
        if (!index) return false;
        auto n = entry.read(writer.bytes(*index));
        if (!n || *n == 0) {
            writer.give_back(*index);
            if (!n) {
                writer.fail(std::move(n.error()));
                return false;
            }
            break;
        }
        if (!writer.write(*index, *n)) return false;
    }
    return writer.close_file(entry.info().unix_mode);
}

}  // namespace

std::expected<void, std::string> extract_zip_job(shell::DataDirectory& root, const std::string& archive_path,
                                                 const std::string& dest_dir) {
    auto archive_relative = below_data_directory(root, archive_path);
    if (!archive_relative) return std::unexpected(archive_relative.error());
    auto dest_relative = below_data_directory(root, dest_dir);
    if (!dest_relative) return std::unexpected(dest_relative.error());

    auto file = shell::open_beneath(root, *archive_relative, O_RDONLY);
    if (!file) return step_failure(archive_path, file.error());

    auto archive = zip::Archive::open(std::move(*file));
    if (!archive) return std::unexpected(archive.error());

    if (auto made = make_directories(root, *dest_relative); !made) return step_failure(dest_dir, made.error());
    // Every entry is made beneath this handle, so that neither its name nor
    // a link already there nor a rename meanwhile can lead out of it.
    auto dest = shell::open_beneath(root, *dest_relative, O_PATH | O_DIRECTORY);
    if (!dest) return step_failure(dest_dir, dest.error());

    Writer writer(dest->get());
    for (std::size_t i = 0; i < archive->size(); ++i) {
        auto entry = archive->by_index(i);
        if (!entry) {
            writer.fail(std::move(entry.error()));
            break;
        }
        const zip::EntryInfo& info = entry->info();
        auto relative = zip::safe_relative_path(info.name);
        if (!relative) {
            writer.fail("Unsafe path in archive: " + info.name);
            break;
        }
        std::string beneath = beneath_destination(*relative);
        std::string out_text = (fs::path(dest_dir) / *relative).string();
        const bool going = info.is_dir ? writer.directory(std::move(beneath), std::move(out_text))
                                       : extract_file(*entry, writer, std::move(beneath), std::move(out_text));
        if (!going) break;
    }
    return writer.finish();
}

}  // namespace halvet
