#pragma once
#include <cstdarg>
#include <cstddef>
#include <ctime>
#include <string>

// The server's only log: one line on standard output per event,
// "MM/DD/YY-hh:mm:ss> text\r\n" in local time, flushed at once.
// The format is always a literal of the program; outside text (names,
// addresses) goes in as an argument. Write errors are ignored.
//
// format_log_line: the whole line for a given local time, "\r\n" included.
// set_log_sink: where finished lines go (tests); nullptr = standard output.
// set_wall_clock: the calendar clock log lines read (tests); nullptr = time().

using LogSink = void (*)(const char* line, size_t length);
using WallClock = time_t (*)();

void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string format_log_line(const tm& local, const char* format, va_list args);
void set_log_sink(LogSink sink);
void set_wall_clock(WallClock clock);
