#include "shell/core/reply_stream.hpp"

#include <algorithm>

// WebKit hands each read of a reply on to the page as one message. A message
// above 4 KiB travels through a freshly made shared-memory segment, which
// costs far more than the copy (mapping, page faults, TLB flushes); one that
// fits in 4 KiB goes through the socket. Reads of at most this many bytes
// keep every message, with its header, within that limit: in WebKitGTK 2.50
// that makes a raw reply about ten times faster than its own 8 KiB reads.
// Were the limit or the header to change, messages would only be slower.
//
// The upstream condition: IPC::Connection::sendOutgoingMessage in WebKit's
// Source/WebKit/Platform/IPC/unix/ConnectionUnix.cpp sends a message body out
// of line, in a new SharedMemory::allocate segment, whenever the message info,
// its attachments and the body together exceed messageMaxSize (4096).
// Last checked on WebKitGTK 2.50.6. Check it again on each WebKitGTK upgrade
// (bench/bridge_bench.py prints the version it ran on; its "bridge read" row
// shows the cost): should the limit grow or the segments be reused, this cap
// can go.
static constexpr gsize kMaxRead = 4000;

// GObject boilerplate wants C-style type and function names; they stay in
// this file.
extern "C" {

struct HalvetReplyStream {
    GMemoryInputStream parent;
};
struct HalvetReplyStreamClass {
    GMemoryInputStreamClass parent_class;
};

G_DEFINE_TYPE(HalvetReplyStream, halvet_reply_stream, G_TYPE_MEMORY_INPUT_STREAM)

// The memory stream's asynchronous and non-blocking reads come through here
// too, so one cap covers them all.
static gssize halvet_reply_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                                       GError** error) {
    return G_INPUT_STREAM_CLASS(halvet_reply_stream_parent_class)
        ->read_fn(stream, buffer, std::min(count, kMaxRead), cancellable, error);
}

static void halvet_reply_stream_class_init(HalvetReplyStreamClass* klass) {
    G_INPUT_STREAM_CLASS(klass)->read_fn = halvet_reply_stream_read;
}

static void halvet_reply_stream_init(HalvetReplyStream*) {}

}  // extern "C"

namespace shell {

GInputStream* reply_stream_new(GBytes* bytes) {
    auto* stream = G_MEMORY_INPUT_STREAM(g_object_new(halvet_reply_stream_get_type(), nullptr));
    g_memory_input_stream_add_bytes(stream, bytes);
    return G_INPUT_STREAM(stream);
}

}  // namespace shell
