// Playlist rules of the stream module: which URLs are playlists, how PLS and
// M3U bodies give the next URL, and what a log line may show of a URL.
#pragma once

#include <string>

namespace tovra::stream {

enum class PlaylistKind { kNone, kPls, kM3u };

// Removes leading and trailing space, tab, line feed and carriage return.
std::string trim_ws(const std::string& s);
// ASCII A-Z lowered, nothing else changed.
std::string lower_ascii(std::string s);
// True for an http:// or https:// URL (scheme in any case).
bool is_http_url(const std::string& url);
// By the end of the path (query and fragment cut off): .pls, .m3u or .m3u8.
PlaylistKind kind_by_extension(const std::string& url);
// Any of the HLS tags anywhere in the body.
bool is_hls(const std::string& body);
// The parser the body asks for by its start; else the extension's kind.
PlaylistKind kind_by_body(const std::string& body, PlaylistKind by_extension);
// The entry with the smallest FileN number; empty when none counts.
std::string parse_pls(const std::string& body);
// The first http(s) line that is not a comment; empty when none.
std::string parse_m3u(const std::string& body);
// The URL without user info, query and fragment, for log lines.
std::string redact_url(const std::string& url);

}  // namespace tovra::stream
