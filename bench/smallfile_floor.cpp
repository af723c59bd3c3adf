// The floor of a small-file transfer: what any tool must do per file, and nothing more. One
// process sends a folder tree over loopback TCP to a child process that recreates it; per file
// the sender reads it and sends its path and bytes in one write, the receiver creates and writes
// the file and answers one byte, and the sender waits for that answer before the next file (one
// round trip, one file creation). Both sides spin briefly for what they expect next before they
// sleep, as the real program does. No encryption and no framing beyond two lengths.
//
//   smallfile_floor SRC DEST   prints "files N seconds S"; DEST must not exist
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kSpin = std::chrono::microseconds(300);

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

// Reads exactly n bytes, first spinning without sleeping for up to kSpin.
bool recvAll(int fd, void* into, std::size_t n) {
    auto* p = static_cast<char*>(into);
    const auto until = Clock::now() + kSpin;
    while (n > 0) {
        const bool spin = Clock::now() < until;
        ssize_t got = ::recv(fd, p, n, spin ? MSG_DONTWAIT : 0);
        if (got == 0) return false;
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            die("recv");
        }
        p += got;
        n -= std::size_t(got);
    }
    return true;
}

void sendAll(int fd, const void* data, std::size_t n) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            die("send");
        }
        p += w;
        n -= std::size_t(w);
    }
}

void noDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A message: kind ('d' folder, 'f' file), path length, data length, path, data.
struct Header {
    char kind;
    std::uint32_t pathLen;
    std::uint32_t dataLen;
} __attribute__((packed));

void receive(int fd, const std::string& dest) {
    if (::mkdir(dest.c_str(), 0755) != 0) die("mkdir");
    std::vector<char> buf;
    Header h{};
    while (recvAll(fd, &h, sizeof h)) {
        buf.resize(h.pathLen + h.dataLen);
        if (!recvAll(fd, buf.data(), buf.size())) die("short message");
        const std::string path = dest + "/" + std::string(buf.data(), h.pathLen);
        if (h.kind == 'd') {
            if (::mkdir(path.c_str(), 0755) != 0) die("mkdir");
            continue;
        }
        int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (out < 0) die("create");
        if (::write(out, buf.data() + h.pathLen, h.dataLen) != ssize_t(h.dataLen)) die("write");
        ::close(out);
        const char ack = 1;
        sendAll(fd, &ack, 1);
    }
}

struct Sender {
    int fd;
    std::string root;
    std::vector<char> msg;
    long files = 0;

    void put(char kind, const std::string& rel, const char* data, std::uint32_t n) {
        Header h{kind, std::uint32_t(rel.size()), n};
        msg.resize(sizeof h + rel.size() + n);
        std::memcpy(msg.data(), &h, sizeof h);
        std::memcpy(msg.data() + sizeof h, rel.data(), rel.size());
        if (n) std::memcpy(msg.data() + sizeof h + rel.size(), data, n);
        sendAll(fd, msg.data(), msg.size());
    }

    void walk(const std::string& rel) {
        DIR* dir = ::opendir((root + "/" + rel).c_str());
        if (!dir) die("opendir");
        std::vector<char> data;
        while (dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            const std::string child = rel.empty() ? name : rel + "/" + name;
            const std::string full = root + "/" + child;
            struct stat st{};
            if (::lstat(full.c_str(), &st) != 0) die("stat");
            if (S_ISDIR(st.st_mode)) {
                put('d', child, nullptr, 0);
                walk(child);
                continue;
            }
            int in = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
            if (in < 0) die("open");
            data.resize(std::size_t(st.st_size));
            if (::read(in, data.data(), data.size()) != ssize_t(data.size())) die("read");
            ::close(in);
            put('f', child, data.data(), std::uint32_t(data.size()));
            char ack;
            if (!recvAll(fd, &ack, 1)) die("no answer");
            ++files;
        }
        ::closedir(dir);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: smallfile_floor SRC DEST\n");
        return 2;
    }
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        die("listen");
    const pid_t child = ::fork();
    if (child < 0) die("fork");
    if (child == 0) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) die("accept");
        noDelay(fd);
        receive(fd, argv[2]);
        return 0;
    }
    ::close(listener);
    const auto start = Clock::now();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect");
    noDelay(fd);
    Sender sender{fd, argv[1], {}};
    sender.walk("");
    ::shutdown(fd, SHUT_WR);
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "smallfile_floor: the receiving side failed\n");
        return 1;
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("files %ld seconds %.6f\n", sender.files, secs);
    return 0;
}
