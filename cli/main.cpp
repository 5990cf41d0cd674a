// The quillop program: the command-line front end over the join engine.
#include "cli/Cli.h"
#include "platform/Console.h"

int main(int argc, char** argv) {
  quillop::InstallInterruptHandler();
  return quillop::cli::Run(quillop::CommandLineArguments(argc, argv));
}
