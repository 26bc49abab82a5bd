#pragma once
// Owners of GLib, GObject and WebKit handles. Each says at the point it is
// filled whether the reference was handed over or is taken anew:
//
//   adopt(p)   the function that returned `p` transferred its reference
//              (transfer full), which the owner now releases;
//   borrow(p)  `p` is only lent (transfer none): the owner takes a
//              reference of its own.
//
// GLib only: the page process's module includes this as well as the
// launcher, so nothing here may reach into the launcher's core.
#include <glib-object.h>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace shell::glib {

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct BytesUnref {
    void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};

// One reference to a GObject (a widget, a web view's objects, a JavaScript
// value, a stream, ...).
template <class T>
using Ref = std::unique_ptr<T, ObjectUnref>;
// One reference to a byte buffer.
using Bytes = std::unique_ptr<GBytes, BytesUnref>;

template <class T>
Ref<T> adopt(T* object) {
    return Ref<T>(object);
}
template <class T>
Ref<T> borrow(T* object) {
    return Ref<T>(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
}
inline Bytes adopt(GBytes* bytes) { return Bytes(bytes); }
inline Bytes borrow(GBytes* bytes) { return Bytes(bytes ? g_bytes_ref(bytes) : nullptr); }

// A buffer that owns `text`'s characters without copying them.
inline Bytes bytes_of(std::string text) {
    auto* kept = new std::string(std::move(text));
    return Bytes(g_bytes_new_with_free_func(
        kept->data(), kept->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, kept));
}

// The error a GLib call may set through its last argument:
//
//   glib::Error error;
//   if (!g_file_load_contents(..., error.out())) report(error.message());
class Error {
public:
    Error() = default;
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;
    ~Error() { g_clear_error(&error_); }

    // For the call to fill; an error held from before is dropped first, as
    // GLib refuses to overwrite one.
    GError** out() {
        g_clear_error(&error_);
        return &error_;
    }
    [[nodiscard]] explicit operator bool() const { return error_ != nullptr; }
    [[nodiscard]] const GError* get() const { return error_; }
    [[nodiscard]] const char* message() const { return error_ ? error_->message : ""; }

private:
    GError* error_ = nullptr;
};

// A reference to an object of the main thread's (anything of GTK or WebKit)
// that other threads may carry and drop: the last copy to go releases it on
// the thread that runs the default main context, at once when it is that
// thread, otherwise from an idle callback there. Once that loop has stopped
// the reference is left behind: the process is ending then.
template <class T>
class MainThreadRef {
public:
    MainThreadRef() = default;
    // Takes a reference of its own (transfer none).
    static MainThreadRef borrow(T* object) {
        MainThreadRef ref;
        if (object) ref.object_ = std::shared_ptr<T>(static_cast<T*>(g_object_ref(object)), release);
        return ref;
    }
    [[nodiscard]] T* get() const { return object_.get(); }
    [[nodiscard]] explicit operator bool() const { return object_ != nullptr; }

private:
    static void release(T* object) {
        if (g_main_context_is_owner(g_main_context_default())) return g_object_unref(object);
        GSource* source = g_idle_source_new();
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_set_callback(
            source,
            [](gpointer data) -> gboolean {
                g_object_unref(data);
                return G_SOURCE_REMOVE;
            },
            object, nullptr);
        g_source_attach(source, g_main_context_default());
        g_source_unref(source);
    }

    std::shared_ptr<T> object_;
};

// ---- Signals ----

namespace detail {
template <class... Args>
struct LastOf;
template <class Last>
struct LastOf<Last> {
    using type = Last;
};
template <class First, class... Rest>
struct LastOf<First, Rest...> : LastOf<Rest...> {};
}  // namespace detail

// Whether `Callback`, a plain function, takes `Data*` as its last
// parameter, where GLib passes a signal handler's data.
template <class Callback, class Data>
inline constexpr bool kTakesData = false;
template <class Return, class... Args, class Data>
    requires(sizeof...(Args) > 0)
inline constexpr bool kTakesData<Return (*)(Args...), Data> =
    std::is_same_v<typename detail::LastOf<Args...>::type, Data*>;

// Connects `callback` to `signal` of `instance` with `data` as the handler's
// data. GLib passes the data through an untyped pointer; the check here ties
// it to the callback's last parameter, so the handler uses it without a
// cast. The data is not owned: it has to outlive the connection.
template <class Callback, class Data>
gulong connect(gpointer instance, const char* signal, Callback callback, Data* data) {
    static_assert(kTakesData<Callback, Data>, "the callback's last parameter must be the data's type");
    return g_signal_connect(instance, signal, G_CALLBACK(callback), data);
}

namespace detail {
struct Probe;
void handler_with_probe(GObject*, int, Probe*);
void handler_with_pointer(GObject*, gpointer);
static_assert(kTakesData<decltype(&handler_with_probe), Probe>);
static_assert(!kTakesData<decltype(&handler_with_probe), int>);
static_assert(!kTakesData<decltype(&handler_with_pointer), Probe>);
}  // namespace detail

}  // namespace shell::glib
