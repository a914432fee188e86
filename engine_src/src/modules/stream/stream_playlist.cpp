/*
 * Turns a playlist URL and the fetched text into the one URL to try next. The stream's network
 * thread classifies a URL by its path, fetches the body, turns HLS away, lets the start of the
 * body choose the parser, and repeats with the entry that parser returns. An empty result means
 * that no entry qualified. Nothing is kept between calls; lower-cased copies serve for matching
 * only, so a returned URL keeps its own case.
 */
#include "modules/stream/stream_playlist.h"

#include <cstdint>
#include <vector>

namespace tovra::stream {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

bool ends_with(const std::string& s, const std::string& suffix) {
    // The size test must come first: with a shorter string the subtraction would wrap around.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Carriage returns of CRLF bodies go with the trim. An empty body, or one ending in a line feed,
// also gives a last empty line, which both parsers skip.
std::vector<std::string> trimmed_lines(const std::string& body) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= body.size()) {
        size_t end = body.find('\n', start);
        if (end == std::string::npos) end = body.size();
        lines.push_back(trim_ws(body.substr(start, end - start)));
        start = end + 1;
    }
    return lines;
}

}  // namespace

std::string trim_ws(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && is_ws(s[b])) ++b;
    while (e > b && is_ws(s[e - 1])) --e;
    return s.substr(b, e - b);
}

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool is_http_url(const std::string& url) {
    const std::string l = lower_ascii(url.substr(0, 8));
    return starts_with(l, "http://") || starts_with(l, "https://");
}

PlaylistKind kind_by_extension(const std::string& url) {
    const std::string path = lower_ascii(url.substr(0, url.find_first_of("?#")));
    if (ends_with(path, ".pls")) return PlaylistKind::kPls;
    if (ends_with(path, ".m3u") || ends_with(path, ".m3u8")) return PlaylistKind::kM3u;
    return PlaylistKind::kNone;
}

bool is_hls(const std::string& body) {
    const std::string l = lower_ascii(body);
    return l.find("#ext-x-stream-inf") != std::string::npos || l.find("#ext-x-targetduration") != std::string::npos ||
           l.find("#ext-x-media-sequence") != std::string::npos;
}

PlaylistKind kind_by_body(const std::string& body, PlaylistKind by_extension) {
    // Trimmed first, so that blank lines before the header do not hide it.
    const std::string l = lower_ascii(trim_ws(body));
    if (starts_with(l, "[playlist]")) return PlaylistKind::kPls;
    if (starts_with(l, "#extm3u") || starts_with(l, "http://") || starts_with(l, "https://")) return PlaylistKind::kM3u;
    return by_extension;
}

std::string parse_pls(const std::string& body) {
    std::string best;
    uint64_t best_number = 0;
    bool found = false;
    for (const std::string& line : trimmed_lines(body)) {
        if (line.size() < 6) continue;
        const std::string l = lower_ascii(line);
        if (!starts_with(l, "file")) continue;
        const size_t eq = line.find('=');
        // A key without a number ("File=x") has its '=' at index 4 and does not count.
        if (eq == std::string::npos || eq == 4) continue;
        uint64_t number = 0;
        bool digits = true;
        for (size_t i = 4; i < eq; ++i) {
            const char c = line[i];
            if (c < '0' || c > '9') {
                digits = false;
                break;
            }
            // Saturates: absurd numbers all rank last.
            number = number > (UINT64_MAX - 9) / 10 ? UINT64_MAX : number * 10 + static_cast<uint64_t>(c - '0');
        }
        if (!digits) continue;
        const std::string value = trim_ws(line.substr(eq + 1));
        if (value.empty()) continue;
        // The number decides, not the line order: File2 before File1 still gives File1. Equal
        // numbers keep the earlier line. The flag lets a first entry win even with the saturated
        // number.
        if (!found || number < best_number) {
            best = value;
            best_number = number;
            found = true;
        }
    }
    return best;
}

std::string parse_m3u(const std::string& body) {
    for (const std::string& line : trimmed_lines(body)) {
        if (line.empty() || line[0] == '#') continue;
        const std::string l = lower_ascii(line.substr(0, 8));
        if (starts_with(l, "http://") || starts_with(l, "https://")) return line;
    }
    return {};
}

std::string redact_url(const std::string& url) {
    std::string u = url.substr(0, url.find_first_of("?#"));
    const size_t scheme = u.find("://");
    if (scheme == std::string::npos) return u;
    const size_t host = scheme + 3;
    const size_t path = u.find('/', host);
    const size_t at = u.rfind('@', path == std::string::npos ? std::string::npos : path);
    if (at != std::string::npos && at >= host) u.erase(host, at + 1 - host);
    return u;
}

}  // namespace tovra::stream
