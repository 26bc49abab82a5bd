// The launcher's end of the page lane (see page_lane/wire.hpp): installs
// the page process's module, hands each page process its socket, and serves
// the calls arriving on it through the same access decision and commands as
// the bridge scheme.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>

#include "common/io.hpp"
#include "common/os_error.hpp"
#include "common/unique_fd.hpp"
#include "shell/core/core.hpp"
#include "shell/core/glib_handles.hpp"
#include "shell/core/resolver_sink.hpp"
#include "shell/logic/authority.hpp"
#include "shell/logic/outside_json.hpp"
#include "shell/page_lane/wire.hpp"

// The page process's module, built from page_lane/extension.cpp and linked
// into the program (page_lane_module.S).
extern "C" const char halvet_page_lane_module[];
extern "C" const char halvet_page_lane_module_end[];

namespace shell {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kModuleFolderPrefix = "halvet-page-lane-";
constexpr const char* kModuleName = "page-lane.so";
constexpr int kSocketBuffer = 8 << 20;
// Replies up to this size are sent by the thread that gives them when
// nothing is ahead of them; larger ones go to the writer thread, so that no
// thread that replies copies a large body into the socket or waits on it.
constexpr std::size_t kDirectReplyLimit = 64 << 10;

std::mutex module_folder_mutex;
std::string module_folder;  // the folder this process made, if any

// Folders left by launchers that ended without their clean-up.
void remove_stale_folders(const fs::path& parent) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(parent, error)) {
        std::string name = entry.path().filename().string();
        if (!name.starts_with(kModuleFolderPrefix)) continue;
        char* end = nullptr;
        long pid = std::strtol(name.c_str() + kModuleFolderPrefix.size(), &end, 10);
        if (!end || *end || pid <= 0) continue;
        // Another launcher's folder stays while that launcher runs; one
        // bearing this process's number was left by an earlier process.
        if (pid != getpid() && !(kill(pid_t(pid), 0) != 0 && errno == ESRCH)) continue;
        std::error_code ignored;
        fs::remove_all(entry.path(), ignored);
    }
}

// Writes the module into a folder of this process's own under the user's
// runtime folder; the web engine loads it from there into each page process.
std::expected<std::string, std::string> install_module() {
    fs::path parent = g_get_user_runtime_dir();  // the user's cache folder where there is none
    if (g_mkdir_with_parents(parent.c_str(), 0700) != 0)
        return std::unexpected("cannot make " + parent.string() + ": " + common::last_os_error_text());
    remove_stale_folders(parent);
    fs::path folder = parent / (std::string(kModuleFolderPrefix) + std::to_string(getpid()));
    if (mkdir(folder.c_str(), 0700) != 0)
        return std::unexpected("cannot make " + folder.string() + ": " + common::last_os_error_text());
    {
        std::lock_guard lock(module_folder_mutex);
        module_folder = folder;
    }
    fs::path file = folder / kModuleName;
    common::UniqueFd fd(open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    int error = fd ? common::write_all(fd.get(), {halvet_page_lane_module,
                                                  std::size_t(halvet_page_lane_module_end - halvet_page_lane_module)})
                   : errno;
    if (!error && close(fd.release()) != 0) error = errno;
    if (error)
        return std::unexpected("cannot write " + file.string() + ": " +
                               common::os_error_text(error == common::kWroteNothing ? EIO : error));
    return folder.string();
}

// Reads the calls coming in on a socket through a buffer, so that a small
// call (head, command, headers and body together) usually costs one system
// call; what a part needs beyond what is buffered is read straight into it,
// with the buffer taking what follows, so a large body is not copied twice.
class CallReader {
public:
    explicit CallReader(int fd) : fd_(fd) {}

    // Fills `data` with the next `size` bytes; false when the socket closed
    // or failed first.
    [[nodiscard]] bool read(char* data, std::size_t size) {
        std::size_t taken = std::min(size, end_ - start_);
        if (taken) std::memcpy(data, buffer_.get() + start_, taken);
        start_ += taken;
        data += taken;
        size -= taken;
        while (size > 0) {
            iovec parts[2] = {{data, size}, {buffer_.get(), kSize}};
            msghdr message{};
            message.msg_iov = parts;
            message.msg_iovlen = 2;
            ssize_t n = recvmsg(fd_, &message, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            std::size_t in_place = std::min(std::size_t(n), size);
            data += in_place;
            size -= in_place;
            start_ = 0;
            end_ = std::size_t(n) - in_place;
        }
        return true;
    }

    // Reads past the next `size` bytes; false when the socket closed or
    // failed first.
    [[nodiscard]] bool skip(std::uint64_t size) {
        std::size_t taken = std::size_t(std::min<std::uint64_t>(size, end_ - start_));
        start_ += taken;
        size -= taken;
        while (size > 0) {
            ssize_t n = recv(fd_, buffer_.get(), kSize, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            start_ = std::size_t(std::min<std::uint64_t>(size, std::uint64_t(n)));
            end_ = std::size_t(n);
            size -= start_;
        }
        return true;
    }

    // The next `size` bytes as a string; `ok` false when they did not come.
    std::string read_string(std::size_t size, bool& ok) {
        std::string text(size, '\0');
        ok = read(text.data(), size);
        return text;
    }

private:
    static constexpr std::size_t kSize = 64 << 10;
    int fd_;
    std::unique_ptr<char[]> buffer_ = std::make_unique_for_overwrite<char[]>(kSize);
    std::size_t start_ = 0;  // of the bytes buffered and not yet taken
    std::size_t end_ = 0;
};

// A reply on its way out, and how much of it (head and body together) the
// socket has taken so far.
struct Frame {
    lane::ReplyHead head{};
    std::string body;
    std::size_t sent = 0;
};

// Sends what the socket takes of `frame` now, without waiting; false when
// the socket failed.
bool send_now(int fd, Frame& frame) {
    iovec parts[2] = {{&frame.head, sizeof frame.head}, {frame.body.data(), frame.body.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    for (;;) {
        ssize_t n = sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            frame.sent = std::size_t(n);
            return true;
        }
        if (errno != EINTR) return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

// The request headers a call carries as a JSON object; a value that is not
// a string is taken as its JSON text, and one that nests too deep refuses
// the call.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> header_list(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> headers;
    auto parsed = parse_outside_json(text);
    if (!parsed && parsed.error() == JsonRefusal::TooDeep)
        return std::unexpected("the call's headers are " + too_deep_text());
    Json list = parsed ? std::move(*parsed) : Json();
    if (list.is_object())
        for (const auto& [name, value] : list.items())
            headers.emplace_back(name, value.is_string() ? value.get<std::string>() : value.dump());
    return headers;
}

// One page process's socket: a thread reads calls and hands each to its
// window's orders, where its command runs (Runs): the main thread, or the
// blocking pool, in the order the calls came; or to itself, for pure work.
// So a slow call (a large listing, large arguments to decode) holds up the
// calls behind it in its order, and, as it holds the heavy permit, the
// calls with large arguments of any order; the reading thread goes on.
// Replies go out in the order they are given, a small one with nothing
// ahead of it straight from the thread that gives it (a call's round trip
// is then one hand-off shorter), the others by a writer thread.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<AppCore> core, int fd, const WindowRecord& window)
        : core_(std::move(core)), fd_(fd), label_(window.label), window_(window.calls) {}
    ~Connection() { close(fd_); }

    void start() {
        std::thread([self = shared_from_this()] { self->read_calls(); }).detach();
        std::thread([self = shared_from_this()] { self->write_replies(); }).detach();
    }

private:
    void end() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        changed_.notify_all();
        shutdown(fd_, SHUT_RDWR);
    }

    // Each call is read whole, a part over its limit read past rather than
    // kept, and handed to PageCall, which refuses it on arrival (the lane
    // then reads past its body) or takes it.
    void read_calls() {
        CallReader reader(fd_);
        for (;;) {
            lane::RequestHead head;
            if (!reader.read(reinterpret_cast<char*>(&head), sizeof head)) break;
            const CallSize size{.command = head.command_size,
                                .headers = head.headers_size,
                                .body = head.body_size,
                                .raw = head.raw != 0};
            bool ok = true;
            std::string command = read_within(reader, size.command, kMaxCommandSize, ok);
            std::string headers = ok ? read_within(reader, size.headers, kMaxHeadersSize, ok) : std::string();
            if (!ok) break;
            // Out of memory, the call goes as one refused on arrival.
            std::optional<PageCall> call;
            (void)runtime::run_here([&] { call = arrive(head.id, std::move(command), headers, size); });
            if (!call) {
                if (!reader.skip(size.body)) break;
                continue;
            }
            std::string body = read_within(reader, size.body, max_body_size(size.raw), ok);
            if (!ok) break;
            std::move(*call).go_on_with(std::move(body));
        }
        end();
    }

    // The next `size` bytes, or nothing when they are more than `limit`, read
    // past then; `ok` false when they did not come.
    static std::string read_within(CallReader& reader, std::uint64_t size, std::uint64_t limit, bool& ok) {
        if (size <= limit) return reader.read_string(std::size_t(size), ok);
        ok = reader.skip(size);
        return std::string();
    }

    // The call taken, or nothing when it was answered as it arrived.
    std::optional<PageCall> arrive(std::uint64_t id, std::string command, const std::string& headers,
                                   const CallSize& size) {
        Invocation invocation{.webview_label = label_,
                              .resolver = make_resolver(
                                  [self = shared_from_this(), id](Reply reply) { self->queue(id, std::move(reply)); }),
                              .core = core_};
        auto header_values = header_list(headers);
        if (!header_values) {
            invocation.resolver.reject(header_values.error());
            return std::nullopt;
        }
        PageCall call(core_, window_,
                      CallHead{.command = std::move(command), .headers = std::move(*header_values), .size = size},
                      std::move(invocation), true);
        if (call.answered()) return std::nullopt;
        return call;
    }

    void queue(std::uint64_t id, Reply reply) {
        bool bytes = std::string_view(reply.content_type) == kBytesType;
        Frame frame{lane::ReplyHead{id, reply.body.size(), std::uint32_t(reply.status), bytes ? 1u : 0u},
                    std::move(reply.body)};
        std::unique_lock lock(mutex_);
        if (closed_) return;
        if (writing_ || !replies_.empty() || frame.body.size() > kDirectReplyLimit) {
            replies_.push_back(std::move(frame));
            lock.unlock();
            changed_.notify_one();
            return;
        }
        // Nothing is ahead of this reply and nobody else writes until
        // writing_ is cleared; what the socket does not take at once is left
        // to the writer thread, ahead of replies queued meanwhile.
        writing_ = true;
        lock.unlock();
        bool ok = send_now(fd_, frame);
        lock.lock();
        writing_ = false;
        if (ok && frame.sent < sizeof frame.head + frame.body.size()) replies_.push_front(std::move(frame));
        bool more = !replies_.empty();
        lock.unlock();
        if (!ok) return end();
        if (more) changed_.notify_one();
    }

    // Writes the rest of `frame`; false when the socket failed.
    bool write_frame(const Frame& frame) {
        std::string_view head(reinterpret_cast<const char*>(&frame.head), sizeof frame.head);
        std::size_t in_head = std::min(frame.sent, head.size());
        return !common::write_all(fd_, head.substr(in_head), true) &&
               !common::write_all(fd_, std::string_view(frame.body).substr(frame.sent - in_head), true);
    }

    void write_replies() {
        for (;;) {
            Frame next;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [this] { return closed_ || (!replies_.empty() && !writing_); });
                if (closed_) return;
                next = std::move(replies_.front());
                replies_.pop_front();
                writing_ = true;
            }
            bool ok = write_frame(next);
            {
                std::lock_guard lock(mutex_);
                writing_ = false;
            }
            if (!ok) return end();
        }
    }

    std::shared_ptr<AppCore> core_;
    int fd_;
    std::string label_;
    std::shared_ptr<WindowCalls> window_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Frame> replies_;
    bool writing_ = false;  // a thread is sending a reply outside the lock
    bool closed_ = false;
};

// The commands the page process may answer by itself for the application's
// own pages in the window labelled `label`: those the launcher answers as
// pure work (Runs::OnReadingThread) and the access decision allows there (it
// depends on nothing else for such a page), as a string array for the
// connect reply.
GVariant* answered_in_page(const AppCore& core, const std::string& label) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE_STRING_ARRAY);
    const std::string page_url = std::string(kAppOrigin) + "/";
    for (const char* command : lane::kAnsweredInPage) {
        auto target = find_command(core, command);
        if (!core.manifest.authority || !target || target->runs != Runs::OnReadingThread) continue;
        Caller caller{.window_label = label, .webview_label = label, .local = true, .page_url = page_url};
        if (decide_access(*core.manifest.authority, command, caller)) g_variant_builder_add(&list, "s", command);
    }
    return g_variant_builder_end(&list);
}

// A page process asks for its socket as soon as its page exists.
gboolean on_user_message(WebKitWebView* webview, WebKitUserMessage* message, AppCore* core) {
    if (std::strcmp(webkit_user_message_get_name(message), lane::kConnectMessage) != 0) return FALSE;
    const WindowRecord* window = core->find_window(webview);
    int fds[2];
    if (!window || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return FALSE;  // no lane
    // Room for a whole body part in flight each way, where the system
    // allows that much; either end copes with less.
    for (int fd : fds)
        for (int option : {SO_SNDBUF, SO_RCVBUF}) {
            int size = kSocketBuffer;
            setsockopt(fd, SOL_SOCKET, option, &size, sizeof size);
        }
    std::make_shared<Connection>(core->shared_from_this(), fds[0], *window)->start();
    auto list = glib::adopt(g_unix_fd_list_new_from_array(&fds[1], 1));  // takes fds[1]
    webkit_user_message_send_reply(
        message, webkit_user_message_new_with_fd_list(lane::kConnectMessage, answered_in_page(*core, window->label),
                                                      list.get()));
    return TRUE;
}

}  // namespace

void prepare_page_lane(WebKitWebContext* context) {
    auto folder = install_module();
    if (!folder) {
        // The bridge scheme carries every call by itself, only slower.
        std::fprintf(stderr, "page lane unavailable: %s\n", folder.error().c_str());
        return;
    }
    webkit_web_context_set_web_extensions_directory(context, folder->c_str());
}

void connect_page_lane(const std::shared_ptr<AppCore>& core, WebKitWebView* webview) {
    glib::connect(webview, "user-message-received", on_user_message, core.get());
}

void remove_page_lane_module() {
    std::lock_guard lock(module_folder_mutex);
    if (module_folder.empty()) return;
    std::error_code ignored;
    fs::remove_all(module_folder, ignored);
    module_folder.clear();
}

}  // namespace shell
