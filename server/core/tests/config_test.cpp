/*
 * Checks read_config against a table of file texts, each with the config changes and the log lines
 * it should produce. load_config is checked in a fresh temporary working directory. LogCapture
 * sends every log line into captured_lines while it lives. captured_texts strips the time stamp
 * and line end, so cases compare message text only. expect_same_config compares field by field, so
 * a field added to ServerConfig needs a line there as well.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "config.h"
#include "log.h"

namespace {

// Global because the log sink is a plain function pointer and cannot carry state of its own.
std::vector<std::string> captured_lines;

void capture_line(const char* line, size_t length) { captured_lines.emplace_back(line, length); }

// The text of every captured line, without its time stamp and line end.
std::vector<std::string> captured_texts() {
  // [\s\S]* matches any character, line breaks included, so a message with an embedded newline is
  // still taken whole.
  static const std::regex layout(R"(^\d\d/\d\d/\d\d-\d\d:\d\d:\d\d> ([\s\S]*)\r\n$)");
  std::vector<std::string> texts;
  for (const std::string& line : captured_lines) {
    std::smatch match;
    EXPECT_TRUE(std::regex_match(line, match, layout)) << "bad log line: " << line;
    // A line that fails the layout is reported above and kept whole here, so the comparison with
    // the expected texts still shows it.
    texts.push_back(match.size() > 1 ? match[1].str() : line);
  }
  return texts;
}

void expect_same_config(const ServerConfig& got, const ServerConfig& want) {
  EXPECT_EQ(got.server_name, want.server_name);
  EXPECT_EQ(got.max_users, want.max_users);
  EXPECT_EQ(got.port, want.port);
  EXPECT_EQ(got.public_, want.public_);
  EXPECT_EQ(got.location, want.location);
  EXPECT_EQ(got.ip, want.ip);
  EXPECT_EQ(got.url, want.url);
  EXPECT_EQ(got.flood_msg_nb, want.flood_msg_nb);
  EXPECT_EQ(got.flood_msg_time, want.flood_msg_time);
  EXPECT_EQ(got.min_ping, want.min_ping);
  EXPECT_EQ(got.max_conn_set, want.max_conn_set);
  EXPECT_EQ(got.motd_lines, want.motd_lines);
  EXPECT_EQ(got.emulator_default_deny, want.emulator_default_deny);
  EXPECT_EQ(got.game_default_deny, want.game_default_deny);
  EXPECT_EQ(got.emulator_accept, want.emulator_accept);
  EXPECT_EQ(got.emulator_ban, want.emulator_ban);
  EXPECT_EQ(got.game_accept, want.game_accept);
  EXPECT_EQ(got.game_ban, want.game_ban);
  EXPECT_EQ(got.allow_web_access, want.allow_web_access);
}

// Clears the lines on both ends so each test sees only its own; the destructor sends log output
// back to standard output.
class LogCapture {
 public:
  LogCapture() {
    captured_lines.clear();
    set_log_sink(capture_line);
  }
  ~LogCapture() {
    set_log_sink(nullptr);
    captured_lines.clear();
  }
};

// One file text; expect turns a default ServerConfig into the wanted one.
struct ConfigCase {
  std::string name;
  std::string text;
  // Applied to a default ServerConfig to build the expected result; an empty lambda means every
  // default should survive.
  void (*expect)(ServerConfig&);
  // The expected log texts in order, without time stamp or line end.
  std::vector<std::string> logged;
};

std::string error_on(int line) { return "Config: error on line " + std::to_string(line); }

std::vector<ConfigCase> config_cases() {
  // "ServerName=" is 11 characters, and 11 + 4084 = 4095 fills one fgets read of the 4096-byte
  // buffer, so whatever follows starts the next piece.
  const std::string long_head = "ServerName=" + std::string(4084, 'a');  // 4095 characters: one full read
  return {
      {"EmptyFile", "", [](ServerConfig&) {}, {}},
      {"OnlyMaxUsers", "MaxUsers=10\n", [](ServerConfig& c) { c.max_users = 10; }, {}},
      {"KeysIgnoreCase", "maxusers=10\nSERVERNAME=Loud\nmotdLINE=hi\nallowwebaccess=0\n",
       [](ServerConfig& c) {
         c.max_users = 10;
         c.server_name = "Loud";
         c.motd_lines = {"hi"};
         c.allow_web_access = 0;
       },
       {}},
      {"KeyAfterLeadingBlanks", " \t MaxUsers=9\n", [](ServerConfig& c) { c.max_users = 9; }, {}},
      {"CommentsAndSectionHeaders", "  #MaxUsers=10\n;Port=1\n\t; Port=2\n[Server]\n  [Port=3]\n#\n",
       [](ServerConfig&) {}, {}},
      {"BlankLinesAreCounted", "\n   \n\t\n\r\nFoo=1\n", [](ServerConfig&) {}, {error_on(5)}},
      {"BlanksBeforeEqualsBelongToKey", "Port = 1\nPort\t=2\nMaxUsers=7\n",
       [](ServerConfig& c) { c.max_users = 7; }, {error_on(1), error_on(2)}},
      {"KeyMustMatchWholeName", "Max=1\nMaxUsersX=2\nServerNam=3\n=4\n", [](ServerConfig&) {},
       {error_on(1), error_on(2), error_on(3), error_on(4)}},
      {"LeadingSpacesSkippedTabsKept", "MinPing=  250\nServerName=\t tab\nLocation=  \tx\n",
       [](ServerConfig& c) {
         c.min_ping = 250;
         c.server_name = "\t tab";
         // The two spaces after '=' are skipped, while the tab and everything after it stay.
         c.location = "\tx";
       },
       {}},
      {"TrailingBlanksKept", "ServerName=two  \nLocation=tab\t\nIP=1.2.3.4 \r\n",
       [](ServerConfig& c) {
         c.server_name = "two  ";
         c.location = "tab\t";
         // The CR before the LF is stripped, but the space before the CR is kept.
         c.ip = "1.2.3.4 ";
       },
       {}},
      {"LineEndsStripped", "ServerName=crlf\r\nLocation=two cr\r\r\nMaxUsers=4\r\n",
       [](ServerConfig& c) {
         c.server_name = "crlf";
         // Both CRs before the LF are stripped.
         c.location = "two cr";
         c.max_users = 4;
       },
       {}},
      {"ValueMayHoldEquals", "URL=http://example.test/?a=b=c\n",
       [](ServerConfig& c) { c.url = "http://example.test/?a=b=c"; }, {}},
      {"IntegerParsing",
       "MaxUsers=-7\nFloodMsgTime=+12\nFloodMsgNb=abc\nMinPing=2147483647\nPort=0010x\nPublic=--1\n"
       "AllowWebAccess= \t 3 4\nMaxConnSet=- 5\n",
       [](ServerConfig& c) {
         c.max_users = -7;
         c.flood_msg_time = 12;
         // "abc" has no digits, so it parses as 0.
         c.flood_msg_nb = 0;
         // 2147483647 is the largest value that fits without wrapping.
         c.min_ping = 2147483647;
         // Digits stop at the x, and the leading zeros add nothing: 10.
         c.port = 10;
         // "--1": one sign is taken, the second '-' is not a digit, so the value is 0.
         c.public_ = 0;
         // read_config skips the spaces and parse_config_int skips the tab and the next space;
         // digits then stop at the space before 4.
         c.allow_web_access = 3;
         // "- 5": the sign is taken and the space ends the digits, so the value is 0u - 0, which
         // is 0.
         c.max_conn_set = 0;
       },
       {}},
      {"EmptyIntegerIsZero", "Port=\nMaxUsers=  \n",
       [](ServerConfig& c) {
         c.port = 0;
         c.max_users = 0;
       },
       {}},
      {"TextLongerThanFieldIsCut",
       "ServerName=" + std::string(200, 'n') + "\nLocation=" + std::string(64, 'l') + "\nIP=" + std::string(40, 'i') +
           "\nURL=" + std::string(200, 'u') + "\n",
       [](ServerConfig& c) {
         // Each field keeps its own maximum: 63, 63, 31 and 127 characters.
         c.server_name = std::string(63, 'n');
         c.location = std::string(63, 'l');
         c.ip = std::string(31, 'i');
         c.url = std::string(127, 'u');
       },
       {}},
      {"TextOfFieldLengthKept",
       "ServerName=" + std::string(63, 'n') + "\nIP=" + std::string(31, 'i') + "\nURL=" + std::string(127, 'u') + "\n",
       [](ServerConfig& c) {
         c.server_name = std::string(63, 'n');
         c.ip = std::string(31, 'i');
         c.url = std::string(127, 'u');
       },
       {}},
      {"MotdLinesInFileOrder", "MotdLine=first\nMotdLine=\nMaxUsers=3\nMOTDLINE=  third \n",
       [](ServerConfig& c) {
         // The empty MotdLine still adds an entry; "  third " loses its leading spaces and keeps
         // the trailing one.
         c.motd_lines = {"first", "", "third "};
         c.max_users = 3;
       },
       {}},
      {"AcceptAndBanLists", "GameBan=b1\nEmulatorAccept=ea\nGameBan=b2\nEmulatorBan=eb\nGameAccept=ga\n",
       [](ServerConfig& c) {
         c.game_ban = {"b1", "b2"};
         c.emulator_accept = {"ea"};
         c.emulator_ban = {"eb"};
         c.game_accept = {"ga"};
       },
       {}},
      {"LastOccurrenceWins", "MaxUsers=10\nServerName=first\nMaxUsers=20\nservername=second\nServerName=\n",
       [](ServerConfig& c) {
         c.max_users = 20;
         // An empty value still overwrites the earlier ServerName.
         c.server_name = "";
       },
       {}},
      {"ErrorsNumberedOverAllLines", "# comment\n\n[Server]\nFoo=1\nServerName=still read\nno equals sign\nPort=5000\n",
       [](ServerConfig& c) {
         c.server_name = "still read";
         c.port = 5000;
       },
       {error_on(4), error_on(6)}},
      {"LastLineWithoutLineEnd", "MaxUsers=3\nPort=5000",
       [](ServerConfig& c) {
         // fgets still returns the last line without a newline, so it is applied.
         c.max_users = 3;
         c.port = 5000;
       },
       {}},
      {"LastErrorLineWithoutLineEnd", "MaxUsers=3\nFoo", [](ServerConfig& c) { c.max_users = 3; }, {error_on(2)}},
      // A line longer than one read arrives in pieces, each a line of its own.
      {"LongLineReadInPieces", long_head + "MaxUsers=7\nFoo\n",
       [](ServerConfig& c) {
         c.server_name = std::string(63, 'a');
         c.max_users = 7;
       },
       {error_on(3)}},
      {"LongCommentTailIsALine", "#" + std::string(4094, 'x') + "tail\nPort=1\n", [](ServerConfig& c) { c.port = 1; },
       {error_on(2)}},
      {"LineEndAfterFullReadIsALine", long_head + "\nFoo\n",
       [](ServerConfig& c) { c.server_name = std::string(63, 'a'); }, {error_on(3)}},
      {"FlagsAcceptOrOther", "EmulatorDefault=deny\nGameDefault=ACCEPT\n",
       [](ServerConfig& c) {
         // "deny" is not accept, so it gives 1; "ACCEPT" matches without regard to case, so it
         // gives 0.
         c.emulator_default_deny = 1;
         c.game_default_deny = 0;
       },
       {}},
      {"FlagAcceptMustMatchWhole", "GameDefault=accept \nEmulatorDefault=acceptx\n",
       [](ServerConfig& c) {
         // The trailing space and the extra x each break the whole-word match, so both flags
         // become 1.
         c.game_default_deny = 1;
         c.emulator_default_deny = 1;
       },
       {}},
      {"FlagsTakeLastValue", "EmulatorDefault=deny\nEmulatorDefault=Accept\nGameDefault=\n",
       [](ServerConfig& c) {
         c.emulator_default_deny = 0;
         // An empty value is not accept, so it gives 1.
         c.game_default_deny = 1;
       },
       {}},
  };
}

class ReadConfig : public testing::TestWithParam<ConfigCase> {};

TEST_P(ReadConfig, AppliesLines) {
  const ConfigCase& row = GetParam();
  // tmpfile gives an anonymous file that is removed on close; rewind puts read_config at the first
  // byte.
  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(fwrite(row.text.data(), 1, row.text.size(), file), row.text.size());
  rewind(file);

  // Capture starts only after the file is written, so only lines logged by read_config are
  // recorded.
  LogCapture capture;
  ServerConfig config;
  read_config(file, config);
  fclose(file);

  ServerConfig want;
  row.expect(want);
  expect_same_config(config, want);
  EXPECT_EQ(captured_texts(), row.logged);
}

// Each case's name becomes its test name, so names must be unique and made only of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Lines, ReadConfig, testing::ValuesIn(config_cases()),
                         [](const testing::TestParamInfo<ConfigCase>& info) { return info.param.name; });

// load_config reads from the working directory, so each case runs in an
// empty directory of its own.
class LoadConfig : public testing::Test {
 protected:
  // mkdtemp replaces the X's and creates the directory. The config is reset as well, because
  // load_config writes over whatever earlier tests left.
  void SetUp() override {
    char pattern[] = "/tmp/morvanta-config-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory = pattern;
    previous = std::filesystem::current_path();
    std::filesystem::current_path(directory);
    server_config() = ServerConfig{};
  }
  void TearDown() override {
    // Reset on the way out so later tests start from defaults; the old working directory is
    // restored before the temporary one is removed.
    server_config() = ServerConfig{};
    std::filesystem::current_path(previous);
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }
  void write_file(const std::string& text) {
    // Binary mode writes the text byte for byte, so CRLF line ends reach read_config as written.
    std::ofstream out(CONFIG_FILE_NAME, std::ios::binary);
    out << text;
  }

  std::filesystem::path directory;
  std::filesystem::path previous;
  // Constructed with the fixture, before SetUp, and destroyed after TearDown, so it records every
  // line the test logs.
  LogCapture capture;
};

TEST_F(LoadConfig, MissingFileKeepsDefaults) {
  load_config();
  EXPECT_EQ(captured_texts(), std::vector<std::string>{"No config file found... Loading default settings..."});
  expect_same_config(server_config(), ServerConfig{});
}

TEST_F(LoadConfig, ReadsFileInWorkingDirectory) {
  write_file("MaxUsers=12\r\nbad line\r\nMotdLine=hello\r\nPort=4000");
  load_config();
  ServerConfig want;
  want.max_users = 12;
  want.motd_lines = {"hello"};
  want.port = 4000;
  expect_same_config(server_config(), want);
  EXPECT_EQ(captured_texts(), std::vector<std::string>{error_on(2)});
}

TEST_F(LoadConfig, NegativeMaxConnSetMeansNoLimit) {
  // Each row gives the file text, the MaxConnSet expected after load_config, and how many lines it
  // should log. The clamp sees only the value left after reading, so -3 followed by 4 logs
  // nothing. "-2147483648" wraps to INT32_MIN in parse_config_int and is still clamped.
  struct Case {
    const char* text;
    int32_t max_conn_set;
    size_t lines_logged;
  } cases[] = {
      {"MaxConnSet=-3\n", 0, 1},
      {"MaxConnSet=-2147483648\n", 0, 1},
      {"MaxConnSet=-3\nMaxConnSet=4\n", 4, 0},
      {"MaxConnSet=9\n", 9, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The fixture's capture stays installed across rows, so lines are cleared here for each row;
    // the config is reset because load_config does not reset it.
    captured_lines.clear();
    server_config() = ServerConfig{};
    write_file(c.text);
    load_config();
    EXPECT_EQ(server_config().max_conn_set, c.max_conn_set);
    std::vector<std::string> texts = captured_texts();
    ASSERT_EQ(texts.size(), c.lines_logged);
    if (!texts.empty()) {
      // The warning must name the key it is about.
      EXPECT_NE(texts[0].find("MaxConnSet"), std::string::npos) << texts[0];
    }
  }
}

}  // namespace
