#pragma once
// The framework's process entry, in pieces: the command line, the root directory of the files, and one
// pass of the main loop. main() (library portduino_main) strings them together around the program's
// portduinoSetup(), setup() and loop().

#include <cstddef>

struct PortduinoOptions {
  bool erase = false;          // -e, --erase: empty the root before use
  const char* fsdir = nullptr; // -d DIR, --fsdir DIR; nullptr: "default" inside $HOME/.portduino
};

enum PortduinoArgs { PORTDUINO_ARGS_RUN, PORTDUINO_ARGS_HELP, PORTDUINO_ARGS_ERROR };

// What a program tells about itself, handed over by a global object of the program (built before
// main runs): the line --version prints (without its line end) and the text --help prints after the
// options (the program's environment variables and their meaning). Either may be null. A program
// without one gets the framework's usage alone, and --version is then an unknown option.
struct PortduinoProgramInfo {
  PortduinoProgramInfo(const char* version_line, const char* help_text);
  const char* version_line;
  const char* help_text;
};

// Reads the options; arguments that are not options are ignored. An unknown option or a missing
// directory is an error (reported on standard error); -h/--help prints the usage on standard output,
// --version the program's version line (both give PORTDUINO_ARGS_HELP: the program does not run).
PortduinoArgs portduinoParseArgs(int argc, char** argv, PortduinoOptions& opts);

// The root directory: opts.fsdir, else "default" inside $HOME/.portduino (created with mode 0700 when
// missing). False, with a message on standard error, when it cannot be formed.
bool portduinoRootPath(const PortduinoOptions& opts, char* out, size_t out_len);

// Creates the root with mode 0700, locks it for the rest of the process's life (one program per
// root) and prints "Portduino is starting, VFS root at <root>". If it existed and `erase` is set,
// prints "Erasing virtual Filesystem!" and empties it. False, with a message on standard error, when
// the root is not a usable directory or another process holds its lock.
bool portduinoPrepareRoot(const char* root, bool erase);

// Deletes everything below `dir`, children before their directory, without following symbolic links;
// `dir` itself stays. Goes on past entries it cannot remove (each reported on standard error) and
// returns whether all went.
bool portduinoEraseBelow(const char* dir);

// Everything before portduinoSetup(): options, root, the framework's mountpoint, the pin slots.
// Returns -1 when the program is to run, otherwise the status the process ends with.
int portduinoStart(int argc, char** argv);

// One pass of the main loop: refreshes the interrupt pins, runs `loop_fn`, then pauses 100 ms unless
// a pin object has been bound (from then on all pausing is the program's own).
void portduinoPass(void (*loop_fn)());
