/*
 * Runs the Python link server as a child process and lets tests drive and observe it through two
 * pipes. Commands are written to its standard input, while a reader thread splits its standard
 * output into lines and appends them to a shared list. That list and the end-of-output flag are
 * guarded by one mutex, and a condition variable wakes the waiting calls when either changes.
 * Starting blocks until the child prints its port, so the URL is usable once construction
 * succeeds. For TLS, certificates are generated once per process and shared by all servers.
 */
#include "support/LinkTestServer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace vexo::test {

namespace {

// A nonzero result covers both a command that failed and a shell that could not be started.
void runOrThrow(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// tools/link_server.py of the source tree. __FILE__ is either absolute or relative to
// the build directory, where the test programs live.
std::string defaultScript() {
    std::filesystem::path file(__FILE__);
    if (file.is_relative()) {
        auto exeDir = std::filesystem::canonical("/proc/self/exe").parent_path();
        // Resolved against the program's directory, not the current one. For example, /src/build
        // with ../tests/support/LinkTestServer.cpp becomes /src/tests/support/LinkTestServer.cpp,
        // and three parent steps then give /src.
        file = exeDir / file;
    }
    file = file.lexically_normal();
    return (file.parent_path().parent_path().parent_path() / "tools" / "link_server.py").string();
}

std::string makeTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vexo-link-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so `pattern` must be writable and holds the real
    // path afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

}  // namespace

const TestCertificates& testCertificates() {
    // A function static is built once, even with concurrent callers. If a command throws, it stays
    // unbuilt and the next call tries again.
    static const TestCertificates certs = [] {
        TestCertificates c;
        c.dir = makeTempDir();
        c.caFile = c.dir + "/ca.pem";
        c.certFile = c.dir + "/localhost.pem";
        c.keyFile = c.dir + "/localhost.key";
        c.otherCaFile = c.dir + "/other-ca.pem";
        // Only the directory is quoted; the shell joins it with the file name that follows, as in
        // '/tmp/x'/ca.key.
        const std::string d = "'" + c.dir + "'";
        const std::string quiet = " >/dev/null 2>&1";
        // -nodes leaves the key without a passphrase, so openssl never stops to ask for one.
        runOrThrow("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/ca.key -out " + d +
                   "/ca.pem -days 2 -subj /CN=vexo-test-ca" + quiet);
        // This authority signs none of the certificates made here, so a client trusting only it
        // has no ground to accept the server.
        runOrThrow("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d +
                   "/other-ca.key -out " + d + "/other-ca.pem -days 2 -subj /CN=vexo-other-ca" +
                   quiet);
        runOrThrow("openssl req -newkey rsa:2048 -nodes -keyout " + d + "/localhost.key -out " + d +
                   "/localhost.csr -subj /CN=localhost" + quiet);
        // The host name goes in as a subjectAltName, which TLS clients check. It is passed in a
        // file when signing because the request carries only the subject.
        runOrThrow("printf 'subjectAltName=DNS:localhost\\n' > " + d + "/ext.cnf");
        runOrThrow("openssl x509 -req -in " + d + "/localhost.csr -CA " + d + "/ca.pem -CAkey " + d +
                   "/ca.key -CAcreateserial -out " + d + "/localhost.pem -days 2 -extfile " + d +
                   "/ext.cnf" + quiet);
        return c;
    }();
    return certs;
}

LinkTestServer::LinkTestServer() : LinkTestServer(Options{}) {}

LinkTestServer::LinkTestServer(Options options) { start(options); }

LinkTestServer::~LinkTestServer() { stop(); }

void LinkTestServer::start(const Options& options) {
    tls_ = options.tls;
    // -u turns off Python's output buffering; with a pipe, the PORT line could otherwise sit in
    // the buffer until the wait below times out.
    std::vector<std::string> args = {"/usr/bin/python3", "-u",
                                     options.script.empty() ? defaultScript() : options.script,
                                     "--port", std::to_string(options.port), "--mode",
                                     options.mode, "--seed", std::to_string(options.seed),
                                     "--auth-code", std::to_string(options.authCode),
                                     "--exit-on-eof"};
    if (options.tls) {
        const auto& certs = testCertificates();
        args.insert(args.end(), {"--cert", certs.certFile, "--key", certs.keyFile});
    }
    if (options.quiet) args.push_back("--quiet");
    args.insert(args.end(), options.extra.begin(), options.extra.end());

    int in[2], out[2];
    // Close-on-exec keeps these ends out of other child processes, where a stray copy would delay
    // end of file. The dup2 actions give the child usable copies as descriptors 0 and 1.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    // The pointers refer into the strings of `args`, which must not change until the spawn call
    // returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // This process has closed its copies of the child's ends. If it kept out[1], readLoop() would
    // never see end of file and stop() would hang in join().
    toServer_ = in[1];
    fromServer_ = out[0];
    if (rc != 0) throw std::runtime_error("cannot start the link test server");
    // The reader must run before the wait, since it alone fills the list that waitFor() searches.
    reader_ = std::thread([this] { readLoop(); });
    int index = waitFor("PORT ", 0, std::chrono::seconds(30));
    if (index < 0) {
        // A throwing constructor gets no destructor call, and destroying a joinable thread ends
        // the program, so the cleanup is done here.
        stop();
        throw std::runtime_error("link test server did not start");
    }
    // "PORT " is five characters long, so "PORT 20123" gives 20123.
    port_ = std::stoi(lines()[static_cast<std::size_t>(index)].substr(5));
}

void LinkTestServer::readLoop() {
    // Keeps an unfinished line between reads: "RECV a\nRE" publishes "RECV a" and leaves "RE" for
    // the next chunk. Text without a final newline at end of file is dropped.
    std::string pending;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fromServer_, buffer, sizeof buffer);
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0, nl;
        std::vector<std::string> fresh;
        while ((nl = pending.find('\n', start)) != std::string::npos) {
            fresh.push_back(pending.substr(start, nl - start));
            start = nl + 1;
        }
        pending.erase(0, start);
        if (!fresh.empty()) {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& line : fresh) lines_.push_back(std::move(line));
            changed_.notify_all();
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Lets waiters give up at once when the child has ended, instead of using their whole time
    // limit.
    eof_ = true;
    changed_.notify_all();
}

std::string LinkTestServer::url() const {
    // The host must be the name localhost, because the certificate names that and no IP address.
    return std::string(tls_ ? "wss" : "ws") + "://localhost:" + std::to_string(port_) + "/ws";
}

void LinkTestServer::command(const std::string& line) {
    std::string text = line + "\n";
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        // A pipe may take only part of the text, so the rest is sent in further rounds.
        ssize_t n = ::write(toServer_, p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// Returns an index into the whole list, or -1 on timeout or end of output. To find the next match,
// pass the result plus 1 as `from`. Lines that arrived before the end are still found.
int LinkTestServer::waitFor(const std::string& prefix, std::size_t from,
                            std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    int found = -1;
    changed_.wait_for(lock, limit, [&] {
        for (std::size_t i = from; i < lines_.size(); ++i) {
            if (lines_[i].rfind(prefix, 0) == 0) {
                found = static_cast<int>(i);
                return true;
            }
        }
        return eof_;
    });
    return found;
}

// The predicate runs with the mutex held, so it must use its argument and not call lines() or
// received(), which would lock the same mutex again.
bool LinkTestServer::waitUntil(
    const std::function<bool(const std::vector<std::string>&)>& predicate,
    std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait also ends at end of output, so the predicate is asked once more to tell success
    // from a child that has gone.
    return changed_.wait_for(lock, limit, [&] { return predicate(lines_) || eof_; }) &&
           predicate(lines_);
}

std::vector<std::string> LinkTestServer::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

std::size_t LinkTestServer::lineCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
}

std::vector<std::string> LinkTestServer::received() const {
    std::vector<std::string> result;
    std::lock_guard<std::mutex> lock(mutex_);
    // "RECV hello" yields "hello"; lines with another prefix are left out.
    for (const auto& line : lines_)
        if (line.rfind("RECV ", 0) == 0) result.push_back(line.substr(5));
    return result;
}

std::string LinkTestServer::firstReceived(const std::string& prefix) const {
    for (const auto& text : received())
        if (text.rfind(prefix, 0) == 0) return text;
    return "";
}

int LinkTestServer::receivedCount(const std::string& prefix) const {
    int count = 0;
    for (const auto& text : received()) count += text.rfind(prefix, 0) == 0;
    return count;
}

// The order matters: once the child is dead its end of the output pipe closes, the reader sees end
// of file and join() returns. Only then is that descriptor closed, so the thread never reads a
// closed or reused one. Each step resets its member, so a second call does nothing, and the
// collected lines stay readable.
void LinkTestServer::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    if (toServer_ >= 0) ::close(toServer_);
    toServer_ = -1;
    if (reader_.joinable()) reader_.join();
    if (fromServer_ >= 0) ::close(fromServer_);
    fromServer_ = -1;
}

}  // namespace vexo::test
