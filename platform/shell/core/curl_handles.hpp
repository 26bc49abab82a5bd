/*
 * Wraps libcurl handles, header lists, URLs and curl-allocated strings in unique_ptr aliases whose
 * deleters call the matching libcurl release function; append grows a header list without losing
 * it on failure.
 */
#pragma once
// Owners of libcurl handles.
#include <curl/curl.h>

#include <memory>

namespace shell::curl {

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextDeleter {
    void operator()(char* text) const { curl_free(text); }
};

using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;
using Text = std::unique_ptr<char, TextDeleter>;

// Appends `line` to `list`; false when memory runs out (the list is kept).
[[nodiscard]] inline bool append(List& list, const char* line) {
    curl_slist* head = list.release();
    // curl_slist_append returns null on failure and leaves the old list intact, so the old head is
    // put back under ownership.
    curl_slist* longer = curl_slist_append(head, line);
    list.reset(longer ? longer : head);
    return longer != nullptr;
}

}  // namespace shell::curl
