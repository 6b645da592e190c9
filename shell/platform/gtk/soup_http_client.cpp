/*
 * Sends HTTP requests through one libsoup session and collects each response in memory up to a
 * size limit. send creates a Transfer, which passes to onSent once the headers are in and then
 * goes round readMore and onRead until the body ends. Each way out after that goes through finish,
 * which frees the Transfer, so a callback must not touch it afterwards. The callbacks run on the
 * main loop, which has to be running for a request to complete.
 */
#include "platform/gtk/soup_http_client.hpp"

#include "platform/gtk/glib_time.hpp"

#include <libsoup/soup.h>
#include <memory>

namespace vellumo::platform::gtk {
namespace {

// The most one read returns; a read may well bring less.
constexpr gsize kReadChunk = 16 * 1024;

// Everything one request needs between callbacks. The body stays null until the headers have
// arrived, and deadline is 0 when no timer is pending.
struct Transfer {
    SoupMessage* message = nullptr;
    GCancellable* cancellable = g_cancellable_new();
    GInputStream* body = nullptr;
    guint deadline = 0;
    std::size_t maxBodyBytes = 0;
    std::string received;
    std::function<void(std::optional<HTTPResponse>)> completion;

    ~Transfer() {
        // The timer points at this object, so it must not fire once the object is gone. A timer
        // that has already fired set deadline to 0, as its source no longer exists to be removed.
        if (deadline) g_source_remove(deadline);
        if (body) g_object_unref(body);
        g_object_unref(cancellable);
        g_object_unref(message);
    }
};

// Ends the transfer: the completion runs once, after everything of the transfer is released.
void finish(Transfer* pending, std::optional<HTTPResponse> response) {
    std::unique_ptr<Transfer> transfer(pending);
    // Moved out first, because the reset on the next line destroys the Transfer that holds it.
    auto completion = std::move(transfer->completion);
    transfer.reset();
    completion(std::move(response));
}

void readMore(Transfer* transfer);

void onRead(GObject* source, GAsyncResult* result, gpointer data) {
    auto* transfer = static_cast<Transfer*>(data);
    GError* error = nullptr;
    GBytes* chunk = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
    if (!chunk) {
        g_error_free(error);
        finish(transfer, std::nullopt);
        return;
    }
    gsize size = 0;
    const auto* bytes = static_cast<const char*>(g_bytes_get_data(chunk, &size));
    // An empty chunk marks the end of the body. Any HTTP status counts as a response, so a 404
    // arrives here with its body, while a failed connection or read gives no response.
    if (size == 0) {
        g_bytes_unref(chunk);
        const int status = static_cast<int>(soup_message_get_status(transfer->message));
        std::string body = std::move(transfer->received);
        finish(transfer, HTTPResponse{status, std::move(body)});
        return;
    }
    // Checked before appending, so the stored body never exceeds the limit; a body of exactly the
    // limit passes. With a limit of 20000 and 16384 bytes received, a chunk of 4000 makes 20384
    // and ends the transfer.
    const bool tooLong = transfer->received.size() + size > transfer->maxBodyBytes;
    if (!tooLong) transfer->received.append(bytes, size);
    g_bytes_unref(chunk);
    if (tooLong) {
        // Closing the body before its end drops the connection: the server stops sending.
        g_input_stream_close(transfer->body, nullptr, nullptr);
        finish(transfer, std::nullopt);
        return;
    }
    readMore(transfer);
}

void readMore(Transfer* transfer) {
    g_input_stream_read_bytes_async(transfer->body, kReadChunk, G_PRIORITY_DEFAULT, transfer->cancellable, onRead,
                                    transfer);
}

void onSent(GObject* source, GAsyncResult* result, gpointer data) {
    auto* transfer = static_cast<Transfer*>(data);
    GError* error = nullptr;
    transfer->body = soup_session_send_finish(SOUP_SESSION(source), result, &error);
    if (!transfer->body) {
        g_error_free(error);
        finish(transfer, std::nullopt);
        return;
    }
    // A declared length over the limit is refused before any of the body is read.
    SoupMessageHeaders* headers = soup_message_get_response_headers(transfer->message);
    // A response without a declared length, such as a chunked one, passes this test and is held to
    // the limit by the count in onRead.
    if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
        static_cast<std::size_t>(soup_message_headers_get_content_length(headers)) > transfer->maxBodyBytes) {
        g_input_stream_close(transfer->body, nullptr, nullptr);
        finish(transfer, std::nullopt);
        return;
    }
    readMore(transfer);
}

}  // namespace

SoupHTTPClient::SoupHTTPClient(bool useSystemProxy) {
    // A plain session has no cache: every request reads the server's current answer.
    SoupSession* session = soup_session_new();
    // Without a resolver the session connects directly and ignores the system's proxy settings.
    if (!useSystemProxy) soup_session_set_proxy_resolver(session, nullptr);
    session_ = session;
}

SoupHTTPClient::~SoupHTTPClient() {
    soup_session_abort(SOUP_SESSION(session_));
    g_object_unref(session_);
}

void SoupHTTPClient::send(const HTTPRequest& request, std::function<void(std::optional<HTTPResponse>)> completion) {
    SoupMessage* message = soup_message_new(request.method.c_str(), request.url.c_str());
    // The URL could not be parsed. In this one case the completion runs before send returns.
    if (!message) {
        completion(std::nullopt);
        return;
    }
    if (request.body) {
        // The bytes are copied, so the request need not outlive this call.
        GBytes* body = g_bytes_new(request.body->data(), request.body->size());
        soup_message_set_request_body_from_bytes(message, nullptr, body);
        g_bytes_unref(body);
    }
    auto* transfer = new Transfer{.message = message, .maxBodyBytes = request.maxBodyBytes, .completion = std::move(completion)};
    // One timer covers the whole transfer, headers and body, and is not restarted by incoming
    // data. It only cancels: the pending send or read then fails, and its callback ends the
    // transfer without a response, so finish is not called twice.
    transfer->deadline = g_timeout_add(millisecondsFor(request.timeoutSeconds), +[](gpointer data) -> gboolean {
        auto* pending = static_cast<Transfer*>(data);
        pending->deadline = 0;
        g_cancellable_cancel(pending->cancellable);
        return G_SOURCE_REMOVE;
    }, transfer);
    soup_session_send_async(SOUP_SESSION(session_), message, G_PRIORITY_DEFAULT, transfer->cancellable, onSent, transfer);
}

}  // namespace vellumo::platform::gtk
