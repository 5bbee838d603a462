// hvx_simctl: sends one command to the simulated SDK's control socket and prints the reply.
//
//   hvx_simctl [-s SOCKET] COMMAND WORDS...
//
// The socket defaults to $HVX_SIM_CONTROL_SOCKET. The exit status is 0 when the reply ends in
// "ok", 1 when it reports an error, 2 when the socket cannot be reached.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: hvx_simctl [-s SOCKET] COMMAND WORDS...  (try: hvx_simctl help)\n");
    return 2;
}

// Words with blanks or quotes travel quoted, so that the library reads them back as one word.
std::string quote(const char* word) {
    std::string w(word);
    if (!w.empty() && w.find_first_of(" \t\"\\") == std::string::npos) {
        return w;
    }
    std::string out = "\"";
    for (char c : w) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    const char* path = std::getenv("HVX_SIM_CONTROL_SOCKET");
    int i = 1;
    if (i + 1 < argc && std::strcmp(argv[i], "-s") == 0) {
        path = argv[i + 1];
        i += 2;
    }
    if (path == nullptr || i >= argc) {
        return usage();
    }
    std::string line;
    for (; i < argc; ++i) {
        line += quote(argv[i]);
        line += i + 1 < argc ? " " : "\n";
    }
    sockaddr_un addr{};
    if (std::strlen(path) >= sizeof addr.sun_path) {
        std::fprintf(stderr, "hvx_simctl: socket path too long\n");
        return 2;
    }
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::fprintf(stderr, "hvx_simctl: cannot connect to %s: %s\n", path, std::strerror(errno));
        return 2;
    }
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        std::fprintf(stderr, "hvx_simctl: write failed\n");
        return 2;
    }
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        reply.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    std::fwrite(reply.data(), 1, reply.size(), stdout);
    return reply.size() >= 3 && reply.compare(reply.size() - 3, 3, "ok\n") == 0 ? 0 : 1;
}
