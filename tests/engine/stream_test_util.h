// Test media and a local HTTP server for the Audio Stream In tests and bench:
// sine tones encoded at test time (sox, lame) and a python3 server on
// 127.0.0.1 with an ephemeral port that serves a folder plus a few endpoints
// that misbehave on purpose.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tovra::test::stream_media {

namespace fs = std::filesystem;

// Endpoints besides the folder's files:
//   /stall?file=NAME   the file's bytes, then the connection stays open
//   /slow.pls          headers only, then nothing for 20 s
//   /redirect?to=URL   302 to URL
//   /empty404          404 without a body
// The server ends by itself after 60 s.
constexpr const char* kServerScript = R"PY(
import http.server, os, ssl, sys, threading, time, urllib.parse
root = sys.argv[1]
threading.Timer(60.0, lambda: os._exit(0)).start()
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    def log_message(self, *args):
        pass
    def body(self, data, kind):
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        try:
            if url.path == "/stall":
                self.send_response(200)
                self.send_header("Content-Type", "audio/mpeg")
                self.end_headers()
                with open(os.path.join(root, os.path.basename(query["file"][0])), "rb") as f:
                    self.wfile.write(f.read())
                self.wfile.flush()
                time.sleep(20)
                return
            if url.path == "/slow.pls":
                self.send_response(200)
                self.send_header("Content-Type", "audio/x-scpls")
                self.end_headers()
                self.wfile.flush()
                time.sleep(20)
                return
            if url.path == "/empty404":
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if url.path == "/redirect":
                self.send_response(302)
                self.send_header("Location", query["to"][0])
                self.end_headers()
                return
            name = os.path.basename(urllib.parse.unquote(url.path))
            full = os.path.join(root, name)
            if not name or not os.path.isfile(full):
                self.send_error(404)
                return
            with open(full, "rb") as f:
                self.body(f.read(), "application/octet-stream")
        except (BrokenPipeError, ConnectionResetError):
            pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if len(sys.argv) > 2:
    # https with the certificate and key in that folder
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(os.path.join(sys.argv[2], "cert.pem"), os.path.join(sys.argv[2], "key.pem"))
    server.socket = tls.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

inline bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// The encoded tones live in one cache folder shared by all test processes;
// each file appears by rename, complete or not at all.
inline fs::path cache_dir() {
    const fs::path dir = fs::temp_directory_path() / ("tovra_stream_media_" + std::to_string(getuid()) + "_v1");
    fs::create_directories(dir);
    return dir;
}

inline std::string make_file(const std::string& name, const std::string& recipe) {
    const fs::path final_path = cache_dir() / name;
    if (fs::exists(final_path)) return final_path.string();
    const fs::path work = cache_dir() / ("tmp_" + std::to_string(getpid()) + "_" + name);
    const fs::path wav = work.string() + ".wav";
    std::string cmd = recipe;
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{wav}", wav.string()},
                                     std::pair<std::string, std::string>{"{out}", work.string()}})
        for (size_t at; (at = cmd.find(key)) != std::string::npos;) cmd.replace(at, key.size(), value);
    if (!run(cmd + " >/dev/null 2>&1")) return {};
    std::error_code ec;
    fs::remove(wav, ec);
    fs::rename(work, final_path);
    return final_path.string();
}

// 3 s, left 1 kHz and right 1.5 kHz at 44.1 kHz, 128 kbit/s MP3.
inline std::string stereo_mp3() {
    return make_file("stereo.mp3",
                     "sox -n -r 44100 -c 2 -b 16 {wav} synth 3 sine 1000 sine 1500 gain -6 && "
                     "lame --quiet -b 128 {wav} {out}");
}
// 3 s, 1 kHz mono at 22,050 Hz.
inline std::string mono_mp3() {
    return make_file("mono22.mp3",
                     "sox -n -r 22050 -c 1 -b 16 {wav} synth 3 sine 1000 gain -6 && "
                     "lame --quiet -m m -b 64 {wav} {out}");
}
// 1 s of the stereo tone.
inline std::string short_mp3() {
    return make_file("short.mp3",
                     "sox -n -r 44100 -c 2 -b 16 {wav} synth 1 sine 1000 sine 1500 gain -6 && "
                     "lame --quiet -b 128 {wav} {out}");
}
// The stereo tone as Ogg Vorbis.
inline std::string stereo_ogg() {
    return make_file("stereo.ogg", "sox -n -r 44100 -c 2 -t ogg {out} synth 3 sine 1000 sine 1500 gain -6");
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The server process, with its own folder for the files a test writes; with
// tls, https under a self-signed certificate made for it (openssl).
class HttpServer {
public:
    explicit HttpServer(bool tls = false) : tls_(tls) {
        char tmpl[] = "/tmp/tovra_stream_srv_XXXXXX";
        if (!mkdtemp(tmpl)) return;
        root_ = tmpl;
        const std::string script = root_ + "/server.py";
        std::ofstream(script) << kServerScript;
        if (tls && !run("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " + root_ +
                        "/key.pem -out " + root_ + "/cert.pem >/dev/null 2>&1"))
            return;
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string python = "/usr/bin/python3";
        std::vector<char*> argv{python.data(), const_cast<char*>(script.c_str()), root_.data(),
                                tls ? root_.data() : nullptr, nullptr};
        if (posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        std::string line;
        char c;
        while (pid_ > 0 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        port_ = std::atoi(line.c_str());
    }
    ~HttpServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    std::string base() const { return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_); }
    std::string url(const std::string& path) const { return base() + "/" + path; }

    void put(const std::string& name, const std::string& content) const {
        std::ofstream(root_ + "/" + name, std::ios::binary) << content;
    }
    // Serves a cached media file under name.
    void put_file(const std::string& name, const std::string& source) const {
        std::error_code ec;
        fs::remove(root_ + "/" + name, ec);
        fs::create_symlink(source, root_ + "/" + name, ec);
    }

private:
    bool tls_ = false;
    std::string root_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace tovra::test::stream_media
