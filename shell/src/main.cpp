// norvacli: the command-line utility.
#include "shell/application.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  platform::process::IgnoreBrokenPipes();
  return shell::ShellMain(argc, argv);
}
