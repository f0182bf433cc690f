/*
 * Runs the server under test as a child process and collects its combined stdout and stderr in the
 * background. start makes a fresh temporary directory and optionally writes the config there. It
 * then forks; the child enters that directory and execs the server with both streams on one pipe.
 * A reader thread splits the pipe data into lines under the mutex and notifies the condition
 * variable that wait_for_line sleeps on. wait_exit reaps the child by polling, and the destructor
 * kills an unreaped child, joins the reader and deletes the directory.
 */
#include "server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

using Clock = std::chrono::steady_clock;

// Binds a socket of the given type to the port on all addresses (0 lets the kernel choose) and
// returns the port it got, or -1 when bind fails. The socket is closed again, so the port is only
// known to have been free at that moment.
int bound_port(int type, int port) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  int result = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    result = ntohs(address.sin_port);
  }
  close(fd);
  return result;
}

}  // namespace

const char* server_program() { return MORVANTASRV_PATH; }

// A kernel-chosen UDP port is kept only if a TCP socket can bind the same number, e.g. UDP gets
// 41234 and the TCP bind of 41234 reports 41234. There are up to 50 tries, and the result is 0
// when none succeeds.
int free_port() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int port = bound_port(SOCK_DGRAM, 0);
    if (port > 0 && bound_port(SOCK_STREAM, port) == port) return port;
  }
  return 0;
}

ServerProcess::~ServerProcess() {
  // exit_code < 0 means wait_exit never reaped the child. SIGKILL plus a blocking waitpid ends it,
  // which closes the server's copies of the pipe so the reader's read returns 0 and the join below
  // can finish.
  if (pid > 0 && exit_code < 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  if (reader.joinable()) reader.join();
  if (!work_directory.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(work_directory, ignored);
  }
}

bool ServerProcess::start(const char* config_text, int port) {
  char pattern[] = "/tmp/morvanta-test-XXXXXX";
  if (!mkdtemp(pattern)) return false;
  work_directory = pattern;
  server_port = port;
  if (config_text) {
    std::ofstream config(work_directory + "/morvantasrv.conf", std::ios::binary);
    config << config_text;
    if (!strstr(config_text, "Port=")) config << "\nPort=" << port << "\n";
  }

  int pipe_fds[2];
  // O_CLOEXEC keeps both pipe ends out of the exec'd program. Only the dup2 copies on stdout and
  // stderr survive exec, so the reader sees end of file once the server is gone.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    dup2(pipe_fds[1], STDERR_FILENO);
    if (chdir(work_directory.c_str()) != 0) _exit(127);
    execl(server_program(), "morvantasrv", static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent must drop its write end, or the reader thread would never see end of file.
  close(pipe_fds[1]);
  reader = std::thread([this, fd = pipe_fds[0]] { read_output(fd); });
  return true;
}

bool ServerProcess::start_listening(const char* config_text, int port, int timeout_ms) {
  return start(config_text, port) && wait_for_line("Listening on port", timeout_ms) >= 0;
}

// On the reader thread until end of file or error, each chunk is appended to partial and every
// complete line, newline kept, moves to collected. For example, chunks "ab\nc" and "d\n" give
// "ab\n" and "cd\n". A final unterminated line is kept as well, then output_closed wakes all
// waiters.
void ServerProcess::read_output(int fd) {
  char chunk[4096];
  for (;;) {
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got <= 0) break;
    std::lock_guard<std::mutex> guard(lock);
    partial.append(chunk, static_cast<size_t>(got));
    size_t end;
    while ((end = partial.find('\n')) != std::string::npos) {
      collected.push_back(partial.substr(0, end + 1));
      partial.erase(0, end + 1);
    }
    changed.notify_all();
  }
  close(fd);
  std::lock_guard<std::mutex> guard(lock);
  if (!partial.empty()) collected.push_back(partial);
  output_closed = true;
  changed.notify_all();
}

// Under the lock, scans collected from from_line, then sleeps on changed until a notification or
// the deadline and rescans. When output has closed or time is up, one last scan runs before -1, so
// a line that arrived with the final notification is still found.
int ServerProcess::wait_for_line(const std::string& text, int timeout_ms, size_t from_line) {
  std::unique_lock<std::mutex> guard(lock);
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    for (size_t i = from_line; i < collected.size(); ++i) {
      if (collected[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    if (output_closed || changed.wait_until(guard, deadline) == std::cv_status::timeout) {
      for (size_t i = from_line; i < collected.size(); ++i) {
        if (collected[i].find(text) != std::string::npos) return static_cast<int>(i);
      }
      return -1;
    }
  }
}

std::vector<std::string> ServerProcess::lines() {
  std::lock_guard<std::mutex> guard(lock);
  return collected;
}

std::string ServerProcess::output() {
  std::string all;
  for (const std::string& line : lines()) all += line;
  return all;
}

size_t ServerProcess::line_count() {
  std::lock_guard<std::mutex> guard(lock);
  return collected.size();
}

void ServerProcess::send_signal(int signal_number) {
  if (pid > 0 && exit_code < 0) kill(pid, signal_number);
}

int ServerProcess::wait_exit(int timeout_ms) {
  if (exit_code >= 0) return exit_code;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < deadline) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      // A death by signal is reported as 128 plus the signal number, e.g. SIGTERM (15) gives 143.
      // A failed chdir or exec in the child appears as exit code 127.
      exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}
