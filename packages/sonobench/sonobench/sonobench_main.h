#pragma once
// The program entry: parse, run, and on any failure one line
// "sonobench: <description>" on standard error and exit status 1. "--help"
// or "-h" as the only argument prints the usage on standard error and exits
// 0. Nothing is ever written to standard output.

namespace sonobench {

struct SonobenchMain {
  // The exit status of the whole run.
  static int main(int argc, char** argv);
};

}  // namespace sonobench
