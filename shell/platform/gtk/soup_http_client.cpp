#include "platform/gtk/soup_http_client.hpp"

#include "platform/gtk/glib_time.hpp"

#include <memory>
#include <libsoup/soup.h>

namespace vellumo::platform::gtk {
namespace {

struct Transfer {
    SoupMessage* message = nullptr;
    GCancellable* cancellable = g_cancellable_new();
    guint deadline = 0;
    std::function<void(std::optional<HTTPResponse>)> completion;

    ~Transfer() {
        if (deadline) g_source_remove(deadline);
        g_object_unref(cancellable);
        g_object_unref(message);
    }
};

void onFinished(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Transfer> transfer(static_cast<Transfer*>(data));
    GError* error = nullptr;
    GBytes* bytes = soup_session_send_and_read_finish(SOUP_SESSION(source), result, &error);
    std::optional<HTTPResponse> response;
    if (bytes) {
        gsize size = 0;
        const auto* body = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        response = HTTPResponse{static_cast<int>(soup_message_get_status(transfer->message)),
                                std::string(body ? body : "", size)};
        g_bytes_unref(bytes);
    } else {
        g_error_free(error);
    }
    auto completion = std::move(transfer->completion);
    transfer.reset();
    completion(std::move(response));
}

}  // namespace

SoupHTTPClient::SoupHTTPClient(bool useSystemProxy) {
    SoupSession* session = soup_session_new();
    if (!useSystemProxy) soup_session_set_proxy_resolver(session, nullptr);
    session_ = session;
}

SoupHTTPClient::~SoupHTTPClient() {
    soup_session_abort(SOUP_SESSION(session_));
    g_object_unref(session_);
}

void SoupHTTPClient::send(const HTTPRequest& request, std::function<void(std::optional<HTTPResponse>)> completion) {
    SoupMessage* message = soup_message_new(request.method.c_str(), request.url.c_str());
    if (!message) {
        completion(std::nullopt);
        return;
    }
    if (request.body) {
        GBytes* body = g_bytes_new(request.body->data(), request.body->size());
        soup_message_set_request_body_from_bytes(message, nullptr, body);
        g_bytes_unref(body);
    }
    auto* transfer = new Transfer{.message = message, .completion = std::move(completion)};
    transfer->deadline = g_timeout_add(millisecondsFor(request.timeoutSeconds), +[](gpointer data) -> gboolean {
        auto* pending = static_cast<Transfer*>(data);
        pending->deadline = 0;
        g_cancellable_cancel(pending->cancellable);
        return G_SOURCE_REMOVE;
    }, transfer);
    soup_session_send_and_read_async(SOUP_SESSION(session_), message, G_PRIORITY_DEFAULT, transfer->cancellable,
                                     onFinished, transfer);
}

}  // namespace vellumo::platform::gtk
