// The page process's end of the page lane, loaded by the web engine into
// each of the window's page processes. For every page it asks the launcher
// for a socket, and in every new main-frame window of the application's own
// document it leaves one object for the bridge script:
//
//   send(command, headersJson, body, raw) -> id, or -1 when the lane is down
//   listen(receiver)   receiver(id, status, isBytes, body) gets each reply
//   ready() -> whether calls can go this way
//   answered() -> the commands that the page may answer by itself (see
//       wire.hpp) in this document: none until the lane is up, and none on
//       a page that is not the application's own
//
// A byte body is written to the socket straight from the page's typed
// array, and a byte reply is read straight into a typed array made for it,
// so bytes are never converted or copied through the engine's messages.
#include <JavaScriptCore/JSBase.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "shell/core/glib_handles.hpp"
#include "shell/logic/text.hpp"
#include "shell/page_lane/wire.hpp"

namespace {

using namespace shell::lane;
namespace glib = shell::glib;

// A call on its way out: its head, then its body, read from the page's own
// array while the socket takes it (or from a copy of a JSON text).
struct Outgoing {
    std::string head;
    glib::Ref<JSCValue> array;
    std::string text;
    std::size_t size = 0;  // of the body
    std::size_t sent = 0;  // of head and body together

    // Where the body is now; the engine may move an array's storage between
    // calls, and a page may have emptied it meanwhile (then nullptr).
    [[nodiscard]] const char* body() const {
        if (!array) return text.data();
        JSCValue* value = array.get();
        if (jsc_value_is_typed_array(value)) {
            if (jsc_value_typed_array_get_size(value) != size) return nullptr;
            return static_cast<const char*>(jsc_value_typed_array_get_data(value, nullptr));
        }
        gsize length = 0;
        auto* data = static_cast<const char*>(jsc_value_array_buffer_get_data(value, &length));
        return length == size ? data : nullptr;
    }
};

struct Incoming {
    ReplyHead head{};
    std::size_t head_filled = 0;
    bool in_body = false;
    glib::Ref<JSCValue> array;  // a byte reply's Uint8Array, while it fills
    std::string text;           // a JSON reply, or a reply nobody waits for
    std::size_t filled = 0;
};

// One read takes up to this much besides a body that is already under way,
// so a burst of small replies costs one system call.
constexpr std::size_t kReadBufferSize = 64 << 10;

struct Lane {
    Lane() = default;
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;
    ~Lane() {
        for (guint source : {read_watch, write_watch, spare_source})
            if (source) g_source_remove(source);
        if (fd >= 0) close(fd);
    }

    guint64 page_id = 0;
    WebKitWebPage* page = nullptr;  // not owned: the lane goes with the page
    int fd = -1;
    // What the launcher allows this process to answer for the
    // application's own pages (wire.hpp).
    std::set<std::string, std::less<>> answered_here;
    bool broken = false;
    guint read_watch = 0;
    guint write_watch = 0;
    std::deque<Outgoing> outgoing;
    Incoming incoming;
    // What one read brought beyond the span it was aimed at: the heads and
    // bodies of further replies, taken out before the next read.
    std::unique_ptr<char[]> read_buffer = std::make_unique_for_overwrite<char[]>(kReadBufferSize);
    std::size_t read_start = 0;
    std::size_t read_end = 0;
    std::uint64_t next_id = 1;
    // Calls waiting for a reply, with the window they were made in: a reply
    // for a window that has since been replaced is dropped.
    std::map<std::uint64_t, std::uint64_t> window_of;
    std::uint64_t window = 0;
    glib::Ref<JSCContext> context;
    glib::Ref<JSCValue> receiver;
    // A byte array made ahead, while the page process has nothing else to
    // do, for the next large reply: replies of a stream tend to share one
    // size, and making a large array (mapping and clearing its memory) is
    // most of the cost of taking one in.
    glib::Ref<JSCValue> spare;
    std::uint64_t spare_size = 0;
    guint spare_source = 0;
    std::uint64_t bytes_since_collect = 0;
};

// Byte replies at least this large get an array made ahead for the next one.
constexpr std::uint64_t kSpareFrom = 256 << 10;

std::map<guint64, std::unique_ptr<Lane>> lanes;  // by page id; the page process's main thread only

Lane* lane_of(gpointer key) {
    auto it = lanes.find(guint64(GPOINTER_TO_SIZE(key)));
    return it == lanes.end() ? nullptr : it->second.get();
}

void drop_spare(Lane* lane) {
    if (lane->spare_source) g_source_remove(lane->spare_source);
    lane->spare_source = 0;
    lane->spare.reset();
    lane->spare_size = 0;
}

gboolean make_spare(gpointer key) {
    Lane* lane = lane_of(key);
    if (!lane) return G_SOURCE_REMOVE;
    lane->spare_source = 0;
    if (!lane->spare && lane->context && lane->spare_size)
        lane->spare = glib::adopt(
            jsc_value_new_typed_array(lane->context.get(), JSC_TYPED_ARRAY_UINT8, gsize(lane->spare_size)));
    return G_SOURCE_REMOVE;
}

void want_spare(Lane* lane, std::uint64_t size) {
    if (lane->spare && lane->spare_size == size) return;
    lane->spare.reset();
    lane->spare_size = size;
    if (!lane->spare_source)
        lane->spare_source = g_idle_add_full(G_PRIORITY_LOW, make_spare, GSIZE_TO_POINTER(lane->page_id), nullptr);
}

// Byte replies handed to the page since the engine last collected.
constexpr std::uint64_t kCollectEvery = 32 << 20;

// The engine's young-generation collection, run at once. The public call
// (JSGarbageCollect) only hints that a collection would be welcome, and the
// engine then lets hundreds of megabytes of dropped arrays wait for it.
// The engine exports the immediate one under a debugging name; where it is
// missing, the hint is all there is.
using CollectNow = void (*)(JSContextRef);
CollectNow collect_now() {
    static const auto function = reinterpret_cast<CollectNow>(
        dlsym(RTLD_DEFAULT, "JSSynchronousEdenCollectForDebugging"));
    return function;
}

void collect_garbage(Lane* lane) {
    WebKitFrame* frame = lane->page ? webkit_web_page_get_main_frame(lane->page) : nullptr;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    JSGlobalContextRef context = frame ? webkit_frame_get_javascript_global_context(frame) : nullptr;
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!context) return;
    if (CollectNow collect = collect_now()) collect(context);
    else JSGarbageCollect(context);
}

// A download hands the page one large array per part, which the page drops
// once written. After every kCollectEvery bytes the engine collects, before
// the next part reaches the page: the parts dropped since are young, and a
// young-generation collection frees them in a few milliseconds.
void note_bytes_handed(Lane* lane, std::uint64_t size) {
    lane->bytes_since_collect += size;
    if (lane->bytes_since_collect < kCollectEvery) return;
    lane->bytes_since_collect = 0;
    collect_garbage(lane);
}

void call_receiver(Lane* lane, std::uint64_t id, std::uint32_t status, bool bytes, JSCValue* body) {
    if (!lane->receiver || !lane->context) return;
    glib::adopt(jsc_value_function_call(lane->receiver.get(), G_TYPE_DOUBLE, double(id), G_TYPE_UINT, status,
                                        G_TYPE_BOOLEAN, gboolean(bytes), JSC_TYPE_VALUE, body, G_TYPE_NONE));
    jsc_context_clear_exception(lane->context.get());
}

// The socket is gone: calls still waiting are failed, and later ones take
// the bridge's other road.
void break_lane(Lane* lane) {
    if (lane->broken) return;
    lane->broken = true;
    if (lane->read_watch) g_source_remove(lane->read_watch);
    if (lane->write_watch) g_source_remove(lane->write_watch);
    lane->read_watch = lane->write_watch = 0;
    if (lane->fd >= 0) close(lane->fd);
    lane->fd = -1;
    lane->outgoing.clear();
    lane->incoming = Incoming{};
    lane->read_start = lane->read_end = 0;
    auto waiting = std::move(lane->window_of);
    lane->window_of.clear();
    for (auto [id, window] : waiting) {
        if (window != lane->window || !lane->context) continue;
        auto text = glib::adopt(jsc_value_new_string(lane->context.get(), "\"the connection to the launcher closed\""));
        call_receiver(lane, id, 0, false, text.get());
    }
}

gboolean on_writable(gint, GIOCondition, gpointer key);

// Turns a call that borrows the page's array into one that owns the part
// still to send.
void keep_rest(Lane* lane, Outgoing& out) {
    const char* body = out.body();
    if (!body && out.size) return break_lane(lane);
    std::size_t in_head = std::min(out.sent, out.head.size()), in_body = out.sent - in_head;
    out.head.erase(0, in_head);
    out.text.assign(body + in_body, out.size - in_body);
    out.size = out.text.size();
    out.sent = 0;
    out.array.reset();
}

// Sends what the socket takes now; the rest goes as it drains.
void flush(Lane* lane) {
    while (!lane->outgoing.empty()) {
        Outgoing& out = lane->outgoing.front();
        const char* body = out.body();
        if (!body && out.size) return break_lane(lane);
        std::size_t in_head = std::min(out.sent, out.head.size()), in_body = out.sent - in_head;
        iovec parts[2] = {{out.head.data() + in_head, out.head.size() - in_head},
                          {const_cast<char*>(body) + in_body, out.size - in_body}};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = 2;
        ssize_t n = sendmsg(lane->fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return break_lane(lane);
        }
        out.sent += std::size_t(n);
        if (out.sent == out.head.size() + out.size) lane->outgoing.pop_front();
    }
    if (!lane->outgoing.empty() && !lane->write_watch)
        lane->write_watch = g_unix_fd_add(lane->fd, G_IO_OUT, on_writable, GSIZE_TO_POINTER(lane->page_id));
}

gboolean on_writable(gint, GIOCondition, gpointer key) {
    Lane* lane = lane_of(key);
    if (!lane) return G_SOURCE_REMOVE;
    lane->write_watch = 0;
    flush(lane);
    return G_SOURCE_REMOVE;  // flush() adds a new watch while bytes remain
}

// A reply's body is complete (or empty): hand it to the page if the page
// that asked is still there.
void deliver(Lane* lane) {
    Incoming& in = lane->incoming;
    auto it = lane->window_of.find(in.head.id);
    bool current = it != lane->window_of.end() && it->second == lane->window;
    if (it != lane->window_of.end()) lane->window_of.erase(it);
    if (current && lane->context && in.head.bytes && in.head.body_size >= kSpareFrom)
        want_spare(lane, in.head.body_size);
    if (current && in.head.bytes) note_bytes_handed(lane, in.head.body_size);
    if (current && lane->context) {
        glib::Ref<JSCValue> body;
        if (in.head.bytes) {
            if (!in.array)
                in.array = glib::adopt(jsc_value_new_typed_array(lane->context.get(), JSC_TYPED_ARRAY_UINT8, 0));
            body = glib::adopt(jsc_value_typed_array_get_buffer(in.array.get()));
        } else {
            glib::Bytes text = glib::adopt(g_bytes_new(in.text.data(), in.text.size()));
            body = glib::adopt(jsc_value_new_string_from_bytes(lane->context.get(), text.get()));
        }
        call_receiver(lane, in.head.id, in.head.status, in.head.bytes, body.get());
    }
    in = Incoming{};
}

void start_body(Lane* lane) {
    Incoming& in = lane->incoming;
    in.in_body = true;
    bool current = lane->window_of.contains(in.head.id) && lane->window_of[in.head.id] == lane->window;
    if (in.head.bytes && current && lane->context && lane->spare && lane->spare_size == in.head.body_size) {
        in.array = std::move(lane->spare);
    } else if (in.head.bytes && current && lane->context && in.head.body_size > 0) {
        in.array = glib::adopt(
            jsc_value_new_typed_array(lane->context.get(), JSC_TYPED_ARRAY_UINT8, gsize(in.head.body_size)));
    } else {
        in.text.resize(in.head.bytes ? std::min<std::size_t>(in.head.body_size, 1 << 20) : in.head.body_size);
    }
}

// Where the next bytes of the reply coming in go, and how many fit there.
struct ReadSpan {
    char* data;
    std::size_t room;
};

ReadSpan next_span(Incoming& in) {
    if (!in.in_body) return {reinterpret_cast<char*>(&in.head) + in.head_filled, sizeof in.head - in.head_filled};
    std::size_t rest = in.head.body_size - in.filled;
    // The array's storage may move between engine calls; ask anew.
    if (in.array)
        return {static_cast<char*>(jsc_value_typed_array_get_data(in.array.get(), nullptr)) + in.filled, rest};
    // Bytes for a page that is gone: read and dropped.
    if (in.head.bytes) return {in.text.data(), std::min(in.text.size(), rest)};
    return {in.text.data() + in.filled, rest};
}

// Counts `n` bytes read into the reply coming in; a whole head starts the
// body. False when the head announces more than the lane carries.
bool count_read(Lane* lane, std::size_t n) {
    Incoming& in = lane->incoming;
    if (in.in_body) {
        in.filled += n;
        return true;
    }
    in.head_filled += n;
    if (in.head_filled < sizeof in.head) return true;
    if (in.head.body_size > kMaxReplySize) return false;
    start_body(lane);
    return true;
}

// The socket closed, failed or sent nonsense: this watch ends with the lane.
gboolean stop_reading(Lane* lane) {
    lane->read_watch = 0;
    break_lane(lane);
    return G_SOURCE_REMOVE;
}

// Delivers the reply coming in if it is whole; the lane to read on with, or
// nullptr when there is none any more.
Lane* deliver_if_whole(Lane* lane, gpointer key) {
    const Incoming& in = lane->incoming;
    if (!in.in_body || in.filled != in.head.body_size) return lane;
    deliver(lane);
    // The page's receiver ran inside deliver() and may have done anything a
    // page can: sent new calls (a send that fails breaks the lane, closing
    // its socket, which the system may already have given to something
    // else), dropped its page (and with it the lane, so `lane` may point at
    // freed memory: the lane is looked up again by page id) or reloaded (a
    // new window, whose replies the window check in deliver() and
    // start_body() sorts out). GLib does not run this watch again while it
    // runs, so nothing else read from the socket meanwhile, and deliver()
    // left the reply coming in empty. Bytes still buffered belong to the
    // lane: a broken or freed lane dropped them, and otherwise they are
    // taken from where the lane's own counts say, never through a pointer
    // kept across the call.
    lane = lane_of(key);
    return lane && !lane->broken ? lane : nullptr;
}

// Hands what the lane's buffer holds to the replies it belongs to, in
// order, delivering each that becomes whole; the lane to read on with, or
// nullptr when there is none any more.
Lane* take_buffered(Lane* lane, gpointer key) {
    while (lane->read_start < lane->read_end) {
        auto [data, room] = next_span(lane->incoming);
        std::size_t n = std::min(room, lane->read_end - lane->read_start);
        if (n) std::memcpy(data, lane->read_buffer.get() + lane->read_start, n);
        lane->read_start += n;
        if (!count_read(lane, n)) {
            stop_reading(lane);
            return nullptr;
        }
        lane = deliver_if_whole(lane, key);
        if (!lane) return nullptr;
    }
    return lane;
}

// Reads what the socket holds now, delivering each reply once it is whole.
// A body already under way is read straight to where it goes (a byte
// reply's array, unlike a copy through the buffer, costs nothing extra
// when it is large), and whatever follows it into the lane's buffer.
gboolean on_readable(gint fd, GIOCondition, gpointer key) {
    Lane* lane = lane_of(key);
    if (!lane) return G_SOURCE_REMOVE;
    for (;;) {
        // Each pass takes out all it buffered, so the buffer is empty here.
        lane->read_start = lane->read_end = 0;
        ReadSpan straight = lane->incoming.in_body ? next_span(lane->incoming) : ReadSpan{nullptr, 0};
        iovec parts[2] = {{straight.data, straight.room}, {lane->read_buffer.get(), kReadBufferSize}};
        msghdr message{};
        message.msg_iov = straight.room ? parts : parts + 1;
        message.msg_iovlen = straight.room ? 2 : 1;
        ssize_t n = recvmsg(fd, &message, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
        if (n <= 0) return stop_reading(lane);
        std::size_t got = std::size_t(n), in_place = std::min(got, straight.room);
        lane->read_end = got - in_place;
        if (in_place) {
            (void)count_read(lane, in_place);  // within a body: nothing to check
            lane = deliver_if_whole(lane, key);
        }
        if (lane) lane = take_buffered(lane, key);
        if (!lane) return G_SOURCE_REMOVE;
        // A read that got less than it asked for emptied the socket; the
        // watch wakes again when more comes.
        if (got < straight.room + kReadBufferSize) return G_SOURCE_CONTINUE;
    }
}

// ---- The page's object ----

double js_send(GPtrArray* args, gpointer key) {
    Lane* lane = lane_of(key);
    if (!lane || lane->fd < 0 || lane->broken || args->len < 4) return -1;
    auto* command = static_cast<JSCValue*>(args->pdata[0]);
    auto* headers = static_cast<JSCValue*>(args->pdata[1]);
    auto* body = static_cast<JSCValue*>(args->pdata[2]);
    auto* raw = static_cast<JSCValue*>(args->pdata[3]);
    if (!jsc_value_is_string(command) || !jsc_value_is_string(headers)) return -1;

    std::string head(sizeof(RequestHead), '\0');
    {
        g_autofree char* name = jsc_value_to_string(command);
        g_autofree char* list = jsc_value_to_string(headers);
        std::size_t name_size = std::strlen(name), list_size = std::strlen(list);
        head.append(name, name_size);
        head.append(list, list_size);
        RequestHead fields{};
        fields.id = lane->next_id;
        fields.command_size = name_size;
        fields.headers_size = list_size;
        fields.raw = jsc_value_to_boolean(raw) ? 1 : 0;
        std::memcpy(head.data(), &fields, sizeof fields);
    }
    std::uint64_t id = lane->next_id++;
    lane->window_of[id] = lane->window;

    Outgoing out;
    out.head = std::move(head);
    if (jsc_value_is_typed_array(body)) {
        out.size = jsc_value_typed_array_get_size(body);
        out.array = glib::borrow(body);
    } else if (jsc_value_is_array_buffer(body)) {
        jsc_value_array_buffer_get_data(body, &out.size);
        out.array = glib::borrow(body);
    } else {
        g_autofree char* text = jsc_value_to_string(body);
        out.text = text;
        out.size = out.text.size();
    }
    std::uint64_t body_size = out.size;
    std::memcpy(out.head.data() + offsetof(RequestHead, body_size), &body_size, sizeof body_size);
    lane->outgoing.push_back(std::move(out));
    if (lane->outgoing.size() == 1) flush(lane);
    // What the socket did not take yet is copied: once the call returned,
    // the page may change or give away its array.
    if (!lane->outgoing.empty() && lane->outgoing.back().array) keep_rest(lane, lane->outgoing.back());
    return double(id);
}

// The page's own address is the application's (the launcher's allowance
// covers those pages only).
bool shows_own_page(const Lane& lane) {
    const char* uri = lane.page ? webkit_web_page_get_uri(lane.page) : nullptr;
    return uri && shell::is_app_page_url(uri);
}

JSCValue* js_answered(GPtrArray*, gpointer key) {
    Lane* lane = lane_of(key);
    if (!lane || !lane->context) return nullptr;
    std::vector<const char*> names;
    if (shows_own_page(*lane))
        for (const auto& name : lane->answered_here) names.push_back(name.c_str());
    names.push_back(nullptr);
    return jsc_value_new_array_from_strv(lane->context.get(), names.data());
}

void js_listen(GPtrArray* args, gpointer key) {
    Lane* lane = lane_of(key);
    if (!lane || args->len < 1) return;
    auto* receiver = static_cast<JSCValue*>(args->pdata[0]);
    if (!jsc_value_is_function(receiver)) return;
    lane->receiver = glib::borrow(receiver);
}

gboolean js_ready(GPtrArray*, gpointer key) {
    Lane* lane = lane_of(key);
    return lane && lane->fd >= 0 && !lane->broken;
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    if (!webkit_frame_is_main_frame(frame)) return;
    Lane* lane = lane_of(GSIZE_TO_POINTER(webkit_web_page_get_id(page)));
    if (!lane) return;
    // A new window: replies for the one before it have nobody to go to.
    drop_spare(lane);
    lane->receiver.reset();
    ++lane->window;
    lane->context.reset();
    // Only the application's own document gets the lane, as only it gets the
    // bridge script: a document at another address of the application's
    // scheme opens in the window too.
    const char* uri = webkit_frame_get_uri(frame);
    if (!uri || !shell::is_app_page_url(uri)) return;
    lane->context = glib::adopt(webkit_frame_get_js_context_for_script_world(frame, world));
    JSCContext* context = lane->context.get();
    gpointer key = GSIZE_TO_POINTER(lane->page_id);

    auto object = glib::adopt(jsc_value_new_object(context, nullptr, nullptr));
    auto function = [context, key](const char* name, GCallback callback, GType returns) {
        return glib::adopt(jsc_value_new_function_variadic(context, name, callback, key, nullptr, returns));
    };
    auto send = function("send", G_CALLBACK(js_send), G_TYPE_DOUBLE);
    auto listen = function("listen", G_CALLBACK(js_listen), G_TYPE_NONE);
    auto ready = function("ready", G_CALLBACK(js_ready), G_TYPE_BOOLEAN);
    auto answered = function("answered", G_CALLBACK(js_answered), JSC_TYPE_VALUE);
    jsc_value_object_set_property(object.get(), "send", send.get());
    jsc_value_object_set_property(object.get(), "listen", listen.get());
    jsc_value_object_set_property(object.get(), "ready", ready.get());
    jsc_value_object_set_property(object.get(), "answered", answered.get());
    jsc_context_set_value(context, kPageGlobal, object.get());
}

// ---- Pages ----

void on_connected(GObject* source, GAsyncResult* result, gpointer key) {
    glib::Error error;
    auto reply = glib::adopt(webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, error.out()));
    if (!reply) return;  // no lane: the bridge keeps to its other road
    GUnixFDList* list = webkit_user_message_get_fd_list(reply.get());
    int fd = list && g_unix_fd_list_get_length(list) == 1 ? g_unix_fd_list_get(list, 0, nullptr) : -1;
    std::set<std::string, std::less<>> answered_here;
    GVariant* allowed = webkit_user_message_get_parameters(reply.get());
    if (allowed && g_variant_is_of_type(allowed, G_VARIANT_TYPE_STRING_ARRAY)) {
        g_autofree const char** names = g_variant_get_strv(allowed, nullptr);
        for (const char** name = names; *name; ++name) answered_here.emplace(*name);
    }
    reply.reset();
    Lane* lane = lane_of(key);
    if (!lane || fd < 0 || lane->fd >= 0) {
        if (fd >= 0) close(fd);
        return;
    }
    lane->answered_here = std::move(answered_here);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    lane->fd = fd;
    lane->read_watch = g_unix_fd_add(fd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_readable, key);
}

// The page's lane goes with it: its watches, its socket (the launcher then
// ends its side) and the page's objects it held. Calls still waiting have
// nobody to hear of it.
void on_page_gone(gpointer key, GObject*) { lanes.erase(guint64(GPOINTER_TO_SIZE(key))); }

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    guint64 page_id = webkit_web_page_get_id(page);
    auto& lane = lanes[page_id];
    lane = std::make_unique<Lane>();
    lane->page_id = page_id;
    lane->page = page;
    gpointer key = GSIZE_TO_POINTER(page_id);
    g_object_weak_ref(G_OBJECT(page), on_page_gone, key);
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(kConnectMessage, nullptr), nullptr, on_connected,
                                         key);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                     nullptr);
}
