// norvacli: the command-line utility.
#include "shell/application.h"

int main(int argc, char** argv) { return shell::ShellMain(argc, argv); }
