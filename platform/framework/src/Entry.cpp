// The process entry's pieces: options, the root directory, erasing it, and one pass of the main loop.

#include "Arduino.h"
#include "DirectoryLock.h"
#include "PortduinoEntry.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <getopt.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t ROOT_MODE = 0700;
constexpr int ERASE_OPEN_DIRS = 16;
constexpr unsigned long PASS_PAUSE_MS = 100;

const PortduinoProgramInfo* s_program_info = nullptr;

void printUsage(FILE* to, const char* program) {
  fprintf(to,
          "Usage: %s [-e] [-d DIR]\n"
          "  -e, --erase        Erase virtual filesystem before use\n"
          "  -d, --fsdir=DIR    The directory to use as the virtual filesystem (default\n"
          "                     $HOME/.portduino/default); one process at a time uses it\n"
          "      --help         Show this help\n",
          program);
  if (s_program_info && s_program_info->version_line) fprintf(to, "      --version      Show the version\n");
  if (s_program_info && s_program_info->help_text) fputs(s_program_info->help_text, to);
}

// Creates a directory with the root's mode; true when it exists as a directory afterwards.
// `created` tells whether it was made just now.
bool makeDirectory(const char* dir, bool& created) {
  created = ::mkdir(dir, ROOT_MODE) == 0;
  if (created) return true;
  int err = errno;
  struct stat st;
  if (err == EEXIST && stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) return true;
  fprintf(stderr, "Portduino: cannot use %s as a directory: %s\n", dir,
          strerror(err == EEXIST ? ENOTDIR : err));
  return false;
}

bool s_erase_ok = true;

// The root stays locked for the rest of the process's life.
DirectoryLock s_root_lock;

int eraseEntry(const char* path, const struct stat*, int, struct FTW* ftw) {
  if (ftw->level == 0) return 0; // the root itself stays
  if (::remove(path) != 0) {
    fprintf(stderr, "Portduino: cannot remove %s: %s\n", path, strerror(errno));
    s_erase_ok = false;
  }
  return 0;
}

} // namespace

PortduinoProgramInfo::PortduinoProgramInfo(const char* version, const char* help)
    : version_line(version), help_text(help) {
  s_program_info = this;
}

PortduinoArgs portduinoParseArgs(int argc, char** argv, PortduinoOptions& opts) {
  static const option LONG_OPTIONS[] = {
      {"erase", no_argument, nullptr, 'e'},
      {"fsdir", required_argument, nullptr, 'd'},
      {"help", no_argument, nullptr, 'H'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  const char* program = argc > 0 && argv[0] ? argv[0] : "portduino";
  optind = 0; // full rescan, so the options can be read more than once
  opterr = 0; // a bad option is reported here, on one line
  for (;;) {
    int c = getopt_long(argc, argv, ":ed:", LONG_OPTIONS, nullptr);
    if (c == -1) return PORTDUINO_ARGS_RUN;
    switch (c) {
    case 'e':
      opts.erase = true;
      break;
    case 'd':
      opts.fsdir = optarg;
      break;
    case 'H':
      printUsage(stdout, program);
      return PORTDUINO_ARGS_HELP;
    case 'V':
      if (s_program_info && s_program_info->version_line) {
        printf("%s\n", s_program_info->version_line);
        return PORTDUINO_ARGS_HELP;
      }
      fprintf(stderr, "%s: unknown option --version (see %s --help)\n", program, program);
      return PORTDUINO_ARGS_ERROR;
    default: {
      // getopt leaves the option it stopped at in optopt (a short one) or before optind (a long one).
      char short_option[3] = {'-', char(optopt), 0};
      const char* what = c != ':' && optopt != 0 ? short_option : argv[optind - 1];
      fprintf(stderr, "%s: %s %s (see %s --help)\n", program,
              c == ':' ? "a value is missing for" : "unknown option", what, program);
      return PORTDUINO_ARGS_ERROR;
    }
    }
  }
}

bool portduinoRootPath(const PortduinoOptions& opts, char* out, size_t out_len) {
  if (opts.fsdir != nullptr) {
    if (opts.fsdir[0] == 0 || strlen(opts.fsdir) >= out_len) {
      fprintf(stderr, "Portduino: the directory given with -d is empty or too long\n");
      return false;
    }
    strcpy(out, opts.fsdir);
    return true;
  }
  const char* home = getenv("HOME");
  if (home == nullptr || home[0] == 0) {
    const passwd* pw = getpwuid(getuid());
    home = pw ? pw->pw_dir : nullptr;
  }
  if (home == nullptr || home[0] == 0) {
    fprintf(stderr, "Portduino: HOME is not set; give the directory with -d\n");
    return false;
  }
  int n = snprintf(out, out_len, "%s/.portduino", home);
  if (n < 0 || static_cast<size_t>(n) >= out_len) {
    fprintf(stderr, "Portduino: the home directory's path is too long\n");
    return false;
  }
  bool created;
  if (!makeDirectory(out, created)) return false;
  n = snprintf(out, out_len, "%s/.portduino/default", home);
  return n >= 0 && static_cast<size_t>(n) < out_len;
}

bool portduinoPrepareRoot(const char* root, bool erase) {
  bool created;
  if (!makeDirectory(root, created)) return false;
  long holder = 0;
  switch (s_root_lock.lock(root, holder)) {
  case DirectoryLock::LOCKED:
    break;
  case DirectoryLock::HELD_ELSEWHERE: {
    char why[PATH_MAX + 64];
    DirectoryLock::describeHolder(root, holder, why, sizeof(why));
    fprintf(stderr, "Portduino: %s\n", why);
    return false;
  }
  case DirectoryLock::FAILED:
    fprintf(stderr, "Portduino: cannot lock %s: %s\n", root, strerror(errno));
    return false;
  }
  printf("Portduino is starting, VFS root at %s\n", root);
  if (!created && erase) {
    printf("Erasing virtual Filesystem!\n");
    portduinoEraseBelow(root);
  }
  return true;
}

bool portduinoEraseBelow(const char* dir) {
  s_erase_ok = true;
  // A root that is a link to the real directory is walked from that directory; otherwise the walk
  // would see one link and erase nothing. Links below it are never followed.
  char real[PATH_MAX];
  if (realpath(dir, real) == nullptr) return false;
  if (nftw(real, eraseEntry, ERASE_OPEN_DIRS, FTW_DEPTH | FTW_PHYS) != 0) return false;
  return s_erase_ok;
}

int portduinoStart(int argc, char** argv) {
  // Whoever reads standard output through a pipe sees each line as it is printed.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  PortduinoOptions opts;
  switch (portduinoParseArgs(argc, argv, opts)) {
  case PORTDUINO_ARGS_RUN:
    break;
  case PORTDUINO_ARGS_HELP:
    return 0;
  case PORTDUINO_ARGS_ERROR:
    return 64;
  }
  char root[PATH_MAX];
  if (!portduinoRootPath(opts, root, sizeof(root)) || !portduinoPrepareRoot(root, opts.erase)) return 1;
  PortduinoFS.impl()->mountpoint(root);
  gpioPin(0); // makes the pin slots
  return -1;
}

void portduinoPass(void (*loop_fn)()) {
  gpioIdle();
  loop_fn();
  if (!gpioAnyBound()) hostClock().sleepMicros(PASS_PAUSE_MS * 1000u);
}
