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

// What every command uses, so that all of them speak alike:
// A usage error: one line "vornrecycle CMD: MESSAGE" and a pointer to
// "vornrecycle CMD --help" on standard error; returns 2.
int UsageError(const std::string &cmd, const std::string &message);
// A failed call: "vornrecycle: MESSAGE" in plain words (name the share and
// the path), then the error record decoded; returns 1.
int Failure(const std::string &message);
// True when argv holds --help or -h (before any "--"); the command then
// prints its help text to standard output and exits 0.
bool WantsHelp(int argc, char **argv);

int RunDemo(int argc, char **argv);

// Commands of their own files; argv holds the arguments after the command.
int CmdSettings(int argc, char **argv);     // cmd_settings.cpp
int CmdEmpty(int argc, char **argv);        // cmd_empty.cpp
int CmdEmptyStatus(int argc, char **argv);  // cmd_empty.cpp
int CmdEmptyStop(int argc, char **argv);    // cmd_empty.cpp

}  // namespace vorncli

#endif
