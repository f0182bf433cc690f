#pragma once
#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// ServerProcess: the real morvantasrv started in a temporary working
// directory of its own, with its standard output collected line by line.
// Every wait is bounded; the destructor kills a server that still runs and
// removes the directory.
class ServerProcess {
 public:
  ServerProcess() = default;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess();

  // Writes config_text as morvantasrv.conf (none when config_text is null)
  // and starts the server. A "Port=" line is added when the text has none.
  // Returns false when the program could not be started.
  bool start(const char* config_text, int port);
  // Starts and waits for the listening line; false on failure or time-out.
  bool start_listening(const char* config_text, int port, int timeout_ms = 5000);

  // Waits until a line containing text has appeared (counting from line
  // from_line on). Returns its index, or -1 after timeout_ms.
  int wait_for_line(const std::string& text, int timeout_ms = 5000, size_t from_line = 0);
  std::vector<std::string> lines();
  std::string output();
  size_t line_count();

  void send_signal(int signal_number);
  // The exit code, or -1 when the process has not ended within timeout_ms.
  int wait_exit(int timeout_ms);
  int port() const { return server_port; }
  const std::string& directory() const { return work_directory; }

 private:
  void read_output(int fd);

  pid_t pid = -1;
  int server_port = 0;
  int exit_code = -1;
  std::string work_directory;
  std::thread reader;
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> collected;
  std::string partial;
  bool output_closed = false;
};

// A UDP port that was free a moment ago on 127.0.0.1 (also free over TCP).
int free_port();

// Path of the server program under test.
const char* server_program();
