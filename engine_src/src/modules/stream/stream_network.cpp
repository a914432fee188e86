// The stream's network thread: playlists resolved with one easy transfer
// each, then the stream itself on libcurl's multi interface, with bounded
// waits so that a power-off is noticed within 100 ms. libcurl is loaded
// when the first stream starts (curl_library.h).

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "modules/stream/audio_stream_in.h"
#include "modules/stream/curl_library.h"
#include "modules/stream/stream_playlist.h"
#include "tovra_api.h"

namespace tovra {

namespace {

using stream::CurlLibrary;
using stream::PlaylistKind;

constexpr const char* kPlaylistAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 "
    "Safari/537.36";
constexpr const char* kPlaylistAccept = "Accept: audio/x-scpls, audio/x-mpegurl, application/pls+xml, */*";
constexpr const char* kStreamAgent = "SorvantaDuderev/1.0 (Audio Stream In)";
// Patches and playlists may name any scheme; only these are ever fetched,
// also after a redirect.
constexpr const char* kProtocols = "http,https";
constexpr std::chrono::milliseconds kPauseWait{50};
constexpr int kMultiWaitMs = 100;

bool ok_status(long code) { return code >= 200 && code <= 299; }

// Options both kinds of transfer share.
void set_common_options(const CurlLibrary& curl, CURL* easy, const std::string& url) {
    curl.easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, kProtocols);
    curl.easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols);
    curl.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl.easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
    curl.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl.easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 10L);
}

// libcurl's reason for a transfer that failed (its error buffer, else the
// text of its code), as a warning the application shows: "Audio Stream In:
// connection failed: SSL certificate problem: self-signed certificate".
void log_failure_reason(const CurlLibrary& curl, CURLcode rc, const char* detail) {
    std::string reason = detail && detail[0] ? detail : curl.easy_strerror(rc);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
    const std::string line = "Audio Stream In: connection failed: " + reason;
    engine_log(line.c_str(), 2);
}

struct PlaylistFetch {
    StreamState* state;
    std::string body;
    bool overflow = false;
};

size_t playlist_write_cb(char* data, size_t size, size_t count, void* user) {
    auto* f = static_cast<PlaylistFetch*>(user);
    const size_t n = size * count;
    if (!f->state->is_running()) return 0;
    if (f->body.size() + n > kPlaylistCapBytes) {
        f->overflow = true;
        return 0;
    }
    f->body.append(data, n);
    return n;
}

int playlist_progress_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<PlaylistFetch*>(user)->state->is_running() ? 0 : 1;
}

// One playlist body; false when the fetch failed, overflowed or the server
// answered outside 2xx.
bool fetch_text(const CurlLibrary& curl, StreamState& s, const std::string& url, std::string& body) {
    CURL* easy = curl.easy_init();
    if (!easy) return false;
    PlaylistFetch f{&s, {}, false};
    curl_slist* headers = curl.slist_append(nullptr, kPlaylistAccept);
    set_common_options(curl, easy, url);
    curl.easy_setopt(easy, CURLOPT_TIMEOUT, 15L);
    curl.easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl.easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &playlist_progress_cb);
    curl.easy_setopt(easy, CURLOPT_XFERINFODATA, &f);
    curl.easy_setopt(easy, CURLOPT_USERAGENT, kPlaylistAgent);
    if (headers) curl.easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl.easy_setopt(easy, CURLOPT_WRITEFUNCTION, &playlist_write_cb);
    curl.easy_setopt(easy, CURLOPT_WRITEDATA, &f);
    char detail[CURL_ERROR_SIZE] = {};
    curl.easy_setopt(easy, CURLOPT_ERRORBUFFER, detail);
    const CURLcode rc = curl.easy_perform(easy);
    long status = 0;
    curl.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl.easy_cleanup(easy);
    curl.slist_free_all(headers);
    if (rc != CURLE_OK && rc != CURLE_ABORTED_BY_CALLBACK && rc != CURLE_WRITE_ERROR && s.is_running())
        log_failure_reason(curl, rc, detail);
    if (rc != CURLE_OK || f.overflow || !ok_status(status)) return false;
    body = std::move(f.body);
    return true;
}

struct StreamWrite {
    StreamState* state;
    const CurlLibrary* curl;
    CURL* easy;
    // The final status (after redirects), read at the first body byte.
    long refused_status = 0;
    bool status_checked = false;
};

size_t curl_write_cb(char* data, size_t size, size_t count, void* user) {
    auto* w = static_cast<StreamWrite*>(user);
    const size_t n = size * count;
    if (!w->state->is_running()) return 0;
    if (!w->status_checked) {
        w->status_checked = true;
        long status = 0;
        w->curl->easy_getinfo(w->easy, CURLINFO_RESPONSE_CODE, &status);
        // An error page never reaches the decoder.
        if (!ok_status(status)) {
            w->refused_status = status;
            return 0;
        }
    }
    StreamHandoff& h = w->state->handoff;
    {
        std::lock_guard<std::mutex> lock(h.mutex);
        if (h.bytes.size() + n > kHandoffCapBytes) return 0;
        h.bytes.insert(h.bytes.end(), data, data + n);
    }
    h.cv.notify_one();
    return n;
}

size_t queued_bytes(StreamHandoff& h) {
    std::lock_guard<std::mutex> lock(h.mutex);
    return h.bytes.size();
}

// Follows up to three playlists from url. False when the thread is to end
// (the reason is logged).
bool resolve(const CurlLibrary& curl, StreamState& s, std::string& current) {
    for (int levels = 0;;) {
        if (!s.is_running()) return false;
        if (!stream::is_http_url(current)) {
            engine_log("Audio Stream In: only http and https URLs are supported.", 2);
            return false;
        }
        const PlaylistKind by_extension = stream::kind_by_extension(current);
        if (by_extension == PlaylistKind::kNone) return true;
        std::string body;
        if (!fetch_text(curl, s, current, body)) {
            if (s.is_running()) engine_log("Audio Stream In: could not fetch playlist.", 2);
            return false;
        }
        if (stream::is_hls(body)) {
            engine_log("Audio Stream In: HLS streams are not supported yet.", 2);
            return false;
        }
        const std::string next = stream::kind_by_body(body, by_extension) == PlaylistKind::kPls
                                     ? stream::parse_pls(body)
                                     : stream::parse_m3u(body);
        if (next.empty()) {
            engine_log("Audio Stream In: playlist contained no usable stream URL.", 2);
            return false;
        }
        current = next;
        if (++levels == kMaxPlaylistLevels) {
            // The third playlist's entry is the stream, whatever it looks like.
            if (stream::is_http_url(current)) return true;
            engine_log("Audio Stream In: only http and https URLs are supported.", 2);
            return false;
        }
    }
}

// Downloads the stream into the handoff until it ends or the module stops.
void stream_from(const CurlLibrary& curl, StreamState& s, const std::string& url) {
    CURL* easy = curl.easy_init();
    if (!easy) {
        engine_log("Audio Stream In: curl_easy_init failed.", 2);
        return;
    }
    StreamWrite w{&s, &curl, easy};
    set_common_options(curl, easy, url);
    curl.easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl.easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 5L);
    curl.easy_setopt(easy, CURLOPT_USERAGENT, kStreamAgent);
    curl.easy_setopt(easy, CURLOPT_WRITEFUNCTION, &curl_write_cb);
    curl.easy_setopt(easy, CURLOPT_WRITEDATA, &w);
    char detail[CURL_ERROR_SIZE] = {};
    curl.easy_setopt(easy, CURLOPT_ERRORBUFFER, detail);

    const std::string line = "Audio Stream In: connecting to " + stream::redact_url(url);
    engine_log(line.c_str(), 1);
    CURLM* multi = curl.multi_init();
    if (!multi) {
        engine_log("Audio Stream In: curl_multi_init failed.", 2);
        curl.easy_cleanup(easy);
        return;
    }
    curl.multi_add_handle(multi, easy);

    StreamHandoff& h = s.handoff;
    bool perform_error = false;
    int still_running = 1;
    while (s.is_running() && still_running != 0) {
        if (queued_bytes(h) < kHandoffPauseBytes) {
            if (curl.multi_perform(multi, &still_running) != CURLM_OK) {
                engine_log("Audio Stream In: curl_multi_perform error.", 2);
                perform_error = true;
                break;
            }
            if (still_running) curl.multi_wait(multi, nullptr, 0, kMultiWaitMs, nullptr);
        } else {
            // The decoder is behind: nothing is pulled from the network meanwhile.
            std::unique_lock<std::mutex> lock(h.mutex);
            h.cv.wait_until(lock, std::chrono::steady_clock::now() + kPauseWait,
                            [&] { return h.bytes.size() < kHandoffPauseBytes || !s.is_running(); });
        }
    }
    // How the transfer ended, when libcurl ended it (not this module).
    CURLcode result = CURLE_OK;
    int queued = 0;
    while (CURLMsg* m = curl.multi_info_read(multi, &queued))
        if (m->msg == CURLMSG_DONE && m->easy_handle == easy) result = m->data.result;
    long status = w.refused_status;
    if (status == 0 && !perform_error) {
        long final_status = 0;
        curl.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &final_status);
        if (final_status != 0 && !ok_status(final_status)) status = final_status;
    }
    curl.multi_remove_handle(multi, easy);
    curl.easy_cleanup(easy);
    curl.multi_cleanup(multi);
    if (perform_error) return;
    if (status != 0) {
        char text[80];
        std::snprintf(text, sizeof text, "Audio Stream In: server answered HTTP %ld.", status);
        engine_log(text, 2);
        return;
    }
    engine_log("Audio Stream In: disconnected.", 1);
    // A write the module refused (stopped, or the handoff full) is its own doing.
    if (result != CURLE_OK && result != CURLE_WRITE_ERROR && s.is_running()) log_failure_reason(curl, result, detail);
}

}  // namespace

void network_loop(std::shared_ptr<StreamState> state) {
    StreamState& s = *state;
    std::string error;
    const CurlLibrary* curl = stream::curl_library(error);
    if (!curl) {
        const std::string line = "Audio Stream In: cannot load libcurl (" + error + ").";
        engine_log(line.c_str(), 3);
        s.handoff.mark_end_of_stream();
        return;
    }
    std::string url;
    {
        std::lock_guard<std::mutex> lock(s.url_mutex);
        url = s.url;
    }
    if (url.empty()) engine_log("Audio Stream In: URL is empty.", 2);
    else if (resolve(*curl, s, url)) stream_from(*curl, s, url);
    s.handoff.mark_end_of_stream();
}

}  // namespace tovra
