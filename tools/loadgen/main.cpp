/*
 * Parses the command line, runs the load and reports it; exits 2 on bad options, 1 when the run
 * cannot begin, otherwise as run_exit_code judges.
 */
#include <cstdio>
#include <string>

#include "load_options.h"
#include "load_report.h"
#include "load_run.h"

int main(int argc, char** argv) {
  LoadOptions options;
  std::string error;
  if (parse_options(argc, argv, options, error) != 0) {
    fprintf(stderr, "morvanta-loadgen: %s\n", error.c_str());
    return 2;
  }
  if (options.help) {
    fputs(help_text(), stdout);
    return 0;
  }
  static LoadReport report;
  if (run_load(options, report, error) != 0) {
    fprintf(stderr, "morvanta-loadgen: %s\n", error.c_str());
    return 1;
  }
  print_summary(stdout, options, report);
  // A single RESULT line carries the JSON, after the human summary.
  printf("RESULT %s\n", result_json(options, report).c_str());
  fflush(stdout);
  return run_exit_code(options, report);
}
