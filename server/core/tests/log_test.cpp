/*
 * Tests the log line layout, the clock hooks behind it, the millisecond timer rule and the uptime
 * counter. format_log_line is checked directly with hand-built tm values. log_line is checked
 * through set_wall_clock and set_log_sink, with TZ pinned by the LogLineClock fixture, which puts
 * both hooks and the zone back in TearDown. timer_expired and uptime_ms are checked on 32-bit
 * millisecond ticks across the wrap. The tick source and start tick are process-wide, so the
 * uptime test restores them when it ends.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "log.h"

namespace {

// Turns the variadic arguments into a va_list for format_log_line and ends the list only after the
// line is built.
std::string format_at(const tm& local, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string line = format_log_line(local, format, args);
  va_end(args);
  return line;
}

// Fills only the broken-down fields, without mktime, so weekday and day of year stay 0;
// local_time(2002, 3, 5, ...) sets tm_year 102 and tm_mon 2.
tm local_time(int year, int month, int day, int hour, int minute, int second) {
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(LogLine, LayoutForGivenTime) {
  const std::string long_name(5000, 'n');
  // The cases fix the layout as MM/DD/YY-HH:MM:SS, then "> ", the text and CRLF. They show a
  // two-digit year (2000 gives 00), arguments that are never re-read as a format, a format's own
  // line feed kept before the CRLF, and 5000 characters kept whole.
  struct Case {
    const char* name;
    tm when;
    std::string line;
    std::string want;
  } cases[] = {
      {"event", local_time(2002, 3, 5, 14, 7, 9), format_at(local_time(2002, 3, 5, 14, 7, 9), "Cleaning up..."),
       "03/05/02-14:07:09> Cleaning up...\r\n"},
      {"leading zeros", local_time(2010, 1, 1, 0, 0, 5), format_at(local_time(2010, 1, 1, 0, 0, 5), "x"),
       "01/01/10-00:00:05> x\r\n"},
      {"year 2000", local_time(2000, 12, 31, 23, 59, 59), format_at(local_time(2000, 12, 31, 23, 59, 59), "y"),
       "12/31/00-23:59:59> y\r\n"},
      {"year 1999", local_time(1999, 10, 9, 8, 7, 6), format_at(local_time(1999, 10, 9, 8, 7, 6), "z"),
       "10/09/99-08:07:06> z\r\n"},
      {"percent in argument", local_time(2002, 3, 5, 14, 7, 9),
       format_at(local_time(2002, 3, 5, 14, 7, 9), "%s left.", "50%d%s%n%%"),
       "03/05/02-14:07:09> 50%d%s%n%% left.\r\n"},
      {"numbers", local_time(2002, 3, 5, 14, 7, 9),
       format_at(local_time(2002, 3, 5, 14, 7, 9), "Got connection request from: %s:%i", "127.0.0.1", 4242),
       "03/05/02-14:07:09> Got connection request from: 127.0.0.1:4242\r\n"},
      {"format ending in line feed", local_time(2002, 3, 5, 14, 7, 9),
       format_at(local_time(2002, 3, 5, 14, 7, 9), "httpd error:%s\n", "boom"),
       "03/05/02-14:07:09> httpd error:boom\n\r\n"},
      {"long text kept whole", local_time(2002, 3, 5, 14, 7, 9),
       format_at(local_time(2002, 3, 5, 14, 7, 9), "%s left.", long_name.c_str()),
       "03/05/02-14:07:09> " + long_name + " left.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.line, c.want);
  }
}

// Collects each line the sink receives; sink copies exactly length bytes, so lines need not end in
// a NUL.
std::vector<std::string> sunk;
void sink(const char* line, size_t length) { sunk.emplace_back(line, length); }

// The wall time log_line sees while fake_wall_clock is installed; tests set it before each call.
time_t wall_now = 0;
time_t fake_wall_clock() { return wall_now; }

// log_line reads the wall clock and converts it to local time; TZ pins the
// conversion so the test never depends on the machine's zone or clock.
class LogLineClock : public testing::Test {
 protected:
  void SetUp() override {
    // The value and whether TZ was set are kept apart, so TearDown can unset a variable that was
    // absent instead of leaving a value behind.
    if (const char* zone = getenv("TZ")) saved_zone = zone;
    had_zone = getenv("TZ") != nullptr;
    sunk.clear();
    set_wall_clock(fake_wall_clock);
    set_log_sink(sink);
  }
  void TearDown() override {
    set_log_sink(nullptr);
    set_wall_clock(nullptr);
    if (had_zone) {
      setenv("TZ", saved_zone.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // tzset makes the C library reread TZ after the change; without it the restored zone could go
    // unused by later tests.
    tzset();
  }
  // Each case calls this before log_line so the local-time conversion uses the given zone.
  static void use_zone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

  std::string saved_zone;
  bool had_zone = false;
};

TEST_F(LogLineClock, StampsLocalTime) {
  struct Case {
    const char* zone;
    time_t when;
    const char* want;
  } cases[] = {
      {"UTC", 1262304005, "01/01/10-00:00:05> Got connection request from: 127.0.0.1:4242\r\n"},
      {"UTC", 946684800, "01/01/00-00:00:00> Got connection request from: 127.0.0.1:4242\r\n"},
      // Two hours east of UTC: the stamp shows the local hour, not UTC.
      {"MVT-2", 1262304005, "01/01/10-02:00:05> Got connection request from: 127.0.0.1:4242\r\n"},
      // Five hours west: the local date is still the last day of 2009.
      {"MVT5", 1262304005, "12/31/09-19:00:05> Got connection request from: 127.0.0.1:4242\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    use_zone(c.zone);
    wall_now = c.when;
    // Cleared per case so the size check counts only this call's line.
    sunk.clear();
    log_line("Got connection request from: %s:%i", "127.0.0.1", 4242);
    ASSERT_EQ(sunk.size(), 1u);
    EXPECT_EQ(sunk[0], c.want);
  }
}

TEST_F(LogLineClock, PercentInArgumentPassesUnchanged) {
  use_zone("UTC");
  wall_now = 1262304005;
  // The argument text holds conversions of its own; it must come out unchanged, not be formatted a
  // second time.
  log_line("%s left.", "100% %s %d");
  ASSERT_EQ(sunk.size(), 1u);
  EXPECT_EQ(sunk[0], "01/01/10-00:00:05> 100% %s %d left.\r\n");
}

// Without a sink the line goes to standard output and is flushed at once:
// the bytes are in the pipe before anything else flushes stdout.
TEST_F(LogLineClock, WritesAndFlushesStandardOutput) {
  // Removing the sink sends log_line to standard output.
  set_log_sink(nullptr);
  use_zone("UTC");
  wall_now = 1262304005;

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // Flushing first keeps earlier buffered output out of the pipe.
  fflush(stdout);
  int saved_stdout = dup(STDOUT_FILENO);
  ASSERT_GE(saved_stdout, 0);
  // File descriptor 1 now writes into the pipe, so whatever log_line writes to stdout can be read
  // back.
  dup2(pipe_fds[1], STDOUT_FILENO);

  log_line("Cleaning up...");

  // Non-blocking, so an unflushed line makes read return at once with no data instead of hanging,
  // and the ASSERT below reports it.
  fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
  char buffer[256];
  ssize_t got = read(pipe_fds[0], buffer, sizeof buffer);
  // Flushing again before stdout is restored keeps anything still buffered out of the terminal and
  // in the pipe, which is then discarded.
  fflush(stdout);
  dup2(saved_stdout, STDOUT_FILENO);
  close(saved_stdout);
  close(pipe_fds[0]);
  close(pipe_fds[1]);

  ASSERT_GT(got, 0) << "line not flushed";
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(got)), "01/01/10-00:00:05> Cleaning up...\r\n");
}

// The cases fit elapsed = now_ms - noted_at in wrapping 32-bit arithmetic, expired only when
// elapsed > limit_ms. For example, noted 0xFFFFFFFF with limit 0 at now 0 has elapsed 1 and is
// expired, while elapsed equal to the 0xFFFFFFFF limit is not.
TEST(TimerRule, RunsOutOnlyAfterMoreThanLimit) {
  struct Case {
    uint32_t noted_at;
    uint32_t limit_ms;
    uint32_t now_ms;
    bool expired;
  } cases[] = {
      {1000, 500, 1000, false},
      {1000, 500, 1500, false},  // exactly the limit has not run out
      {1000, 500, 1501, true},
      {1000, 0, 1000, false},
      {1000, 0, 1001, true},
      // Noted 16 ms before the wrap: 96 ms and then 101 ms have passed.
      {0xFFFFFFF0u, 100, 0x50, false},
      {0xFFFFFFF0u, 100, 0x55, true},
      {0xFFFFFFFFu, 0, 0, true},
      {0xFFFFFFFFu, 1, 0, false},
      {0, 0xFFFFFFFFu, 0xFFFFFFFFu, false},
      {0, 60000, 0xFFFFFFFFu, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.noted_at << " + " << c.limit_ms << " at " << c.now_ms);
    EXPECT_EQ(timer_expired(c.noted_at, c.limit_ms, c.now_ms), c.expired);
  }
}

uint32_t fake_tick = 0;
uint32_t fake_tick_source() { return fake_tick; }

TEST(Uptime, CountsFromStartAcrossWrap) {
  // The start stamp is process-wide; put it back when done.
  uint32_t elapsed = uptime_ms();
  // The real start is recovered before the tick source changes: the system tick minus the uptime.
  uint32_t real_start = tick_ms() - elapsed;

  set_tick_source(fake_tick_source);
  struct Case {
    uint32_t start;
    uint32_t now;
    uint32_t uptime;
  } cases[] = {
      {1000, 2500, 1500},
      {0xFFFFFFFFu - 999, 500, 1500},  // the tick wrapped 1000 ms after start
      {0xFFFFFA24u, 0, 1500},
      {42, 42, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << " -> " << c.now);
    set_start_tick(c.start);
    fake_tick = c.now;
    EXPECT_EQ(tick_ms(), c.now);
    EXPECT_EQ(uptime_ms(), c.uptime);
  }
  // The system tick source goes back first so the restored start tick matches it again.
  set_tick_source(nullptr);
  set_start_tick(real_start);
}

TEST(Tick, SystemTickCountsMilliseconds) {
  // nullptr selects the system tick, whatever an earlier test left installed.
  set_tick_source(nullptr);
  uint32_t before = tick_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  uint32_t passed = tick_ms() - before;
  // Loose bounds: they only tell milliseconds from seconds or microseconds.
  EXPECT_GE(passed, 49u);
  EXPECT_LT(passed, 10000u);
}

}  // namespace
