/*
 * Builds each log line from a local-time prefix and printf-formatted text. It then passes the line
 * to a sink set by tests, or writes and flushes it to standard output. The calendar time comes
 * from a replaceable clock.
 */
#include "log.h"

#include <cstdio>

namespace {

LogSink log_sink = nullptr;
WallClock wall_clock = nullptr;

}  // namespace

std::string format_log_line(const tm& local, const char* format, va_list args) {
  char prefix[64];
  int prefix_length = snprintf(prefix, sizeof prefix, "%02d/%02d/%02d-%02d:%02d:%02d> ", local.tm_mon + 1,
                               local.tm_mday, local.tm_year % 100, local.tm_hour, local.tm_min, local.tm_sec);
  va_list measure;
  va_copy(measure, args);
  // A copy of args is spent on measuring, because a va_list can be consumed only once; a negative
  // result from a bad format counts as empty text.
  int text_length = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (text_length < 0) text_length = 0;

  std::string line(prefix, static_cast<size_t>(prefix_length));
  // The extra byte holds the terminator that vsnprintf writes; it is trimmed off again before
  // "\r\n" is appended.
  line.resize(static_cast<size_t>(prefix_length + text_length) + 1);
  vsnprintf(line.data() + prefix_length, static_cast<size_t>(text_length) + 1, format, args);
  line.resize(static_cast<size_t>(prefix_length + text_length));
  line += "\r\n";
  return line;
}

void log_line(const char* format, ...) {
  time_t now = wall_clock ? wall_clock() : time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  va_list args;
  va_start(args, format);
  std::string line = format_log_line(local, format, args);
  va_end(args);
  if (log_sink) {
    log_sink(line.data(), line.size());
    return;
  }
  fwrite(line.data(), 1, line.size(), stdout);
  fflush(stdout);
}

void set_log_sink(LogSink sink) { log_sink = sink; }

void set_wall_clock(WallClock clock) { wall_clock = clock; }
