// Shared by the parts of the vornrecycle tool.
#ifndef VORN_TOOL_CLI_H
#define VORN_TOOL_CLI_H

#include <string>

namespace vorncli {

// Prints "<what> failed: NAME (0xCODE) at FILE:LINE" from the error record.
void PrintError(const std::string &what);
// Clears the error record, so that a call that only logs can be judged by it.
void ClearError();
bool ErrorRecorded();

int RunDemo(int argc, char **argv);

}  // namespace vorncli

#endif
