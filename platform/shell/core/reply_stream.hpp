#pragma once
// The body of a bridge reply, as the input stream that WebKit reads it from.
#include <gio/gio.h>

namespace shell {

// A memory stream over `bytes` (one reference is taken) that hands them out
// in reads small enough for WebKit to pass each on cheaply (see the .cpp).
[[nodiscard]] GInputStream* reply_stream_new(GBytes* bytes);

}  // namespace shell
