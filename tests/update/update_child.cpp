// The programs that the restart tests start, one per CHILD_MODE:
//   health  answers 200 on every request at argv[2] until killed
//   exit0   ends at once with status 0
//   exit3   ends at once with status 3
//   silent  keeps running without listening
// Each first writes its pid and its open descriptors ("pid N\nfds 0 1 2\n")
// to the file argv[1], so that the test can stop it and check what it got.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void Report(const char* path) {
  std::string fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      if (std::atoi(entry->d_name) == own) continue;
      fds += " ";
      fds += entry->d_name;
    }
    ::closedir(dir);
  }
  std::string text = "pid " + std::to_string(::getpid()) + "\nfds" + fds + "\n";
  std::string temp = std::string(path) + ".tmp";
  if (FILE* f = std::fopen(temp.c_str(), "w")) {
    std::fputs(text.c_str(), f);
    std::fclose(f);
    std::rename(temp.c_str(), path);
  }
}

int Serve(const char* listen) {
  std::string address(listen);
  std::size_t colon = address.rfind(':');
  int port = std::atoi(address.c_str() + colon + 1);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) return 4;
  for (;;) {
    int client = ::accept(fd, nullptr, nullptr);
    if (client < 0) continue;
    char buffer[1024];
    (void)::recv(client, buffer, sizeof buffer, 0);
    const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 15\r\nConnection: close\r\n\r\n{\"status\":\"ok\"}";
    (void)::send(client, answer, sizeof answer - 1, MSG_NOSIGNAL);
    ::close(client);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  Report(argv[1]);
  const std::string mode = CHILD_MODE;
  if (mode == "exit0") return 0;
  if (mode == "exit3") return 3;
  if (mode == "health") return Serve(argv[2]);
  // A stray child ends by itself long after any test is done with it.
  ::sleep(600);
  return 0;
}
