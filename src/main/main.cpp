/*
 * Makes the platform from the command line and returns run_shell's result.
 */
#include "main/startup.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  auto platform = velloran::make_platform(argc, argv);
  return velloran::run_shell(*platform);
}
