#pragma once
// The node's commands as rows: a name, how a command line matches it, who may run it, what runs it
// and the line `help` shows for the family it heads. The interpreter's commands, the room's own and
// the region sub-commands are each such a table; one matcher walks them in order, the first row that
// matches and that the sender may run wins, and `help` is written from the rows' help lines.

#include <cstddef>
#include <cstdint>
#include <cstring>

// How a command line (or, for sub-commands, a word) matches a row's name.
enum class CommandMatch : uint8_t {
  PREFIX, // starts with the name, compared over the name's length (so longer words match too)
  WORD,   // starts with the name, followed by the end or a space
  EXACT,  // is the name
};

// Who may run a row. A row the sender may not run is passed over, and the line goes on down the table.
enum class CommandAccess : uint8_t {
  ANYONE,  // the local console and logged-in administrators
  CONSOLE, // the local console only
};

// One command being run.
struct CommandCall {
  uint32_t sender_timestamp; // 0: the local console; else the administrator's message timestamp
  char* line;                // the whole command line, changeable in place
  char* args;                // what follows the row's name in the line
  char* reply;               // the reply, at most reply_size bytes with its terminator
  size_t reply_size;
  const char* const* words = nullptr; // sub-commands: the line split at spaces, and how many
  int word_count = 0;

  bool local() const { return sender_timestamp == 0; }
};

template <class Context> struct CommandRow {
  const char* name;
  CommandMatch match;
  CommandAccess access;
  void (*run)(Context& context, CommandCall& call);
  const char* help = nullptr; // the help line of the family the row heads; null: none
  uint8_t help_rank = 0;      // where that line stands in `help`, from 1
};

// Whether text matches a row's name as the match says.
inline bool commandMatches(CommandMatch match, const char* name, const char* text) {
  size_t n = strlen(name);
  switch (match) {
  case CommandMatch::PREFIX:
    return strncmp(text, name, n) == 0;
  case CommandMatch::WORD:
    return strncmp(text, name, n) == 0 && (text[n] == 0 || text[n] == ' ');
  case CommandMatch::EXACT:
    return strcmp(text, name) == 0;
  }
  return false;
}

// The first of the count rows that text matches and that a sender (local or not) may run; null: none.
template <class Context>
const CommandRow<Context>* findCommand(const CommandRow<Context>* rows, size_t count, const char* text,
                                       bool local) {
  for (size_t i = 0; i < count; i++) {
    const CommandRow<Context>& row = rows[i];
    if (row.access == CommandAccess::CONSOLE && !local) continue;
    if (commandMatches(row.match, row.name, text)) return &row;
  }
  return nullptr;
}
