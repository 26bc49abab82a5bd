/* libappindicator3.so.1, as a system that ships only the older indicator
 * library has it: the calls the launcher makes, under the same names, passed
 * on to the indicator library file named by HALVET_INDICATOR_BEHIND (a copy
 * the test makes, since the test hides the usual one from the launcher). */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

static void* behind(const char* name) {
    static void* library;
    if (!library) {
        const char* path = getenv("HALVET_INDICATOR_BEHIND");
        library = path ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : NULL;
        if (!library) {
            fprintf(stderr, "older indicator stand-in: %s\n", path ? dlerror() : "HALVET_INDICATOR_BEHIND is not set");
            abort();
        }
    }
    void* function = dlsym(library, name);
    if (!function) {
        fprintf(stderr, "older indicator stand-in: no %s\n", name);
        abort();
    }
    return function;
}

void* app_indicator_new_with_path(const char* id, const char* icon_name, int category, const char* icon_theme_path) {
    void* (*call)(const char*, const char*, int, const char*) = behind("app_indicator_new_with_path");
    return call(id, icon_name, category, icon_theme_path);
}

void app_indicator_set_status(void* indicator, int status) {
    void (*call)(void*, int) = behind("app_indicator_set_status");
    call(indicator, status);
}

void app_indicator_set_menu(void* indicator, void* menu) {
    void (*call)(void*, void*) = behind("app_indicator_set_menu");
    call(indicator, menu);
}
